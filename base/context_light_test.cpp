// base/context.h is in nearly every file of the tree, so what it includes is
// paid by every build. Threads, condition variables and std::any belong to
// the few files that use them (base/task_group.h for the tasks); this file
// fails to compile when the header brings one of them back.
#include "base/context.h"

#if defined(_GLIBCXX_THREAD) || defined(_GLIBCXX_CONDITION_VARIABLE) || defined(_GLIBCXX_ANY)
#error "base/context.h includes <thread>, <condition_variable> or <any> again"
#endif
