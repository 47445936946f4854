FROM 127.0.0.1:5043/library/golang:1.25@sha256:1111111111111111111111111111111111111111111111111111111111111111 AS build
ENV CGO_ENABLED=0 GOTOOLCHAIN=auto
WORKDIR /src
RUN ["go","build","-trimpath","std"]
COPY . .
RUN ["go","build","-trimpath","-buildvcs=false","-o","/server","./cmd/server"]

FROM 127.0.0.1:5043/distroless/static-debian13@sha256:2222222222222222222222222222222222222222222222222222222222222222
COPY --from=build /server /server
ENTRYPOINT ["/server"]
