# korvex in a container: Debian bookworm with the packages of
# scripts/install-deps.sh, built and installed with cmake --install.  The
# run-time stage keeps the same list: cairo and its font letter the spectra plot.
#
#   podman build -t korvex -f Containerfile .      (or: docker build ...)
#   podman run --rm -v "$PWD:/data" -w /data korvex korvex input=rad.tif output=rfl.tif
FROM docker.io/library/debian:bookworm-slim AS build
COPY scripts/install-deps.sh /tmp/install-deps.sh
RUN bash /tmp/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" \
 && cmake --install /build --prefix /usr/local

FROM docker.io/library/debian:bookworm-slim
COPY scripts/install-deps.sh /tmp/install-deps.sh
RUN bash /tmp/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY --from=build /usr/local /usr/local
COPY workflows /opt/korvex/workflows
ENV OMP_WAIT_POLICY=passive
CMD ["korvex", "--help"]
