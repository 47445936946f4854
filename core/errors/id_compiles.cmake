# Compiles two uses of a catalogue id, with the flags the tree uses: one of
# an id the catalogue has must compile, one of an id it lacks must not, and
# for that reason. Run as: cmake -DCXX=... -DSRC=... -DGEN=... -P this file.
foreach(case good bad)
  if(case STREQUAL good)
    set(id "QV-MACHINE-004")
  else()
    set(id "QV-MACHINE-999")
  endif()
  file(WRITE ${GEN}/id_${case}.cpp
    "#include \"core/errors/errors.h\"\nqv::errors::Error Made() { return qv::errors::CatalogErr(\"${id}\"); }\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SRC} -I${GEN} ${GEN}/id_${case}.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(case STREQUAL good AND NOT rc EQUAL 0)
    message(FATAL_ERROR "a catalogued id did not compile:\n${out}")
  endif()
  if(case STREQUAL bad)
    if(rc EQUAL 0)
      message(FATAL_ERROR "an id the catalogue lacks compiled")
    endif()
    if(NOT out MATCHES "not an id of catalogue.tsv")
      message(FATAL_ERROR "an id the catalogue lacks failed to compile for another reason:\n${out}")
    endif()
  endif()
endforeach()
