# korvex in a container, built in stages on Debian bookworm:
#   build       compiles korvex with the packages of scripts/install-deps.sh,
#               installs it into a staging tree and lists the Debian packages
#               of the libraries its programs load (scripts/runtime-packages.sh);
#   runtime     those run-time libraries (and the font the spectra plot
#               letters with), korvex, mervane, korvex-rt, korvex-demo, the
#               raster module lib/korvex/korvex-raster.so and the workflow in
#               /opt/korvex/workflows; no compiler, no headers;
#   snakemake   snakemake and its S3 storage plugin in a virtual environment;
#   kubernetes  runtime plus python3 and that snakemake, which the pods of the
#               Kubernetes profile run (the default target).
#
#   podman build -t korvex -f Containerfile --target runtime .
#   podman run --rm -v "$PWD:/data" -w /data korvex korvex input=rad.tif output=rfl.tif
#
#   podman build -t REGISTRY/korvex:TAG -f Containerfile \
#       --build-arg SNAKEMAKE_VERSION="$(snakemake --version)" .
# The pods' snakemake must be the version that submits the jobs.
ARG DEBIAN=docker.io/library/debian:bookworm-slim

FROM ${DEBIAN} AS build
COPY scripts/install-deps.sh /tmp/install-deps.sh
RUN bash /tmp/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" \
 && DESTDIR=/stage cmake --install /build --prefix /usr/local \
 && install -m 755 /build/korvex-demo /stage/usr/local/bin/korvex-demo \
 && bash /src/scripts/runtime-packages.sh /stage/usr/local > /runtime-packages.txt

FROM ${DEBIAN} AS runtime
COPY --from=build /runtime-packages.txt /tmp/runtime-packages.txt
RUN apt-get update -qq \
 && xargs -a /tmp/runtime-packages.txt env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends fonts-dejavu-core \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages.txt
COPY --from=build /stage/usr/local/ /usr/local/
COPY workflows /opt/korvex/workflows
ENV OMP_WAIT_POLICY=passive
CMD ["korvex", "--help"]

FROM ${DEBIAN} AS snakemake
ARG SNAKEMAKE_VERSION=8.30.0
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3 python3-venv ca-certificates \
 && python3 -m venv /opt/snakemake \
 && /opt/snakemake/bin/pip install --no-cache-dir "snakemake==${SNAKEMAKE_VERSION}" snakemake-storage-plugin-s3 \
 && rm -rf /var/lib/apt/lists/*

FROM runtime AS kubernetes
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3 ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY --from=snakemake /opt/snakemake /opt/snakemake
ENV PATH=/opt/snakemake/bin:$PATH
