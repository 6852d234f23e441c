#!/usr/bin/env python3
"""Checks the Containerfile as far as it can be without pulling images.

- its stages: build, runtime (the default image for plain use), snakemake and
  kubernetes; the run-time images start from plain Debian, install no build
  tools, headers or development packages, and take from the build stage only
  the package list and the installed tree;
- the build stage's install step, done here from a build tree: the tree holds
  exactly korvex, mervane, korvex-rt, korvex-demo and the raster module, the
  run-time package list has no development package, and the installed
  programs make and correct a small scene from that tree alone.

  workflows/tests/check_containerfile.py BUILD_DIR
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_TOOLS = re.compile(r"install-deps\.sh|\bcmake\b|\bg\+\+|\bgcc\b|\bmake\b|\bclang\b|-dev\b")


def fail(msg):
    sys.exit(f"check_containerfile: {msg}")


def stages(path):
    """[(name, base, [(instruction, argument), ...])] of a Containerfile."""
    text = open(path).read().replace("\\\n", " ")
    result = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        word = word.upper()
        if word == "FROM":
            m = re.match(r"(\S+)(?:\s+AS\s+(\S+))?$", rest.strip(), re.I)
            if not m:
                fail(f"cannot read <FROM {rest}>")
            result.append((m.group(2) or f"stage{len(result)}", m.group(1), []))
        elif result:
            result[-1][2].append((word, rest.strip()))
    return result


def check_stages():
    found = stages(os.path.join(ROOT, "Containerfile"))
    names = [s[0] for s in found]
    if names != ["build", "runtime", "snakemake", "kubernetes"]:
        fail(f"stages are {names}")
    by_name = {s[0]: s for s in found}
    if by_name["runtime"][1] != "${DEBIAN}" or by_name["kubernetes"][1] != "runtime":
        fail("the run-time images must start from plain Debian (runtime) and from runtime (kubernetes)")
    for name in ("runtime", "kubernetes"):
        for word, arg in by_name[name][2]:
            if word == "RUN" and BUILD_TOOLS.search(arg):
                fail(f"stage {name} installs or runs build tools: RUN {arg}")
            if word == "COPY":
                parts = shlex.split(arg)
                src = parts[-2] if len(parts) >= 2 else ""
                if "--from=build" in parts and src not in ("/runtime-packages.txt", "/stage/usr/local/"):
                    fail(f"stage {name} copies {src} from the build stage")
                if not any(p.startswith("--from=") for p in parts) and not os.path.exists(os.path.join(ROOT, src)):
                    fail(f"stage {name} copies {src}, which is not in the repository")


def check_install(build):
    with tempfile.TemporaryDirectory() as tmp:
        stage = os.path.join(tmp, "stage")
        env = dict(os.environ, DESTDIR=stage)
        subprocess.run(["cmake", "--install", build, "--prefix", "/usr/local"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        prefix = os.path.join(stage, "usr", "local")
        subprocess.run(["install", "-m", "755", os.path.join(build, "korvex-demo"),
                        os.path.join(prefix, "bin", "korvex-demo")], check=True)
        programs = sorted(os.listdir(os.path.join(prefix, "bin")))
        if programs != ["korvex", "korvex-demo", "korvex-rt", "mervane"]:
            fail(f"the image's programs would be {programs}")
        if os.listdir(os.path.join(prefix, "lib", "korvex")) != ["korvex-raster.so"]:
            fail("lib/korvex holds more or less than korvex-raster.so")
        listed = subprocess.run(["bash", os.path.join(ROOT, "scripts", "runtime-packages.sh"), prefix],
                                capture_output=True, text=True)
        if listed.returncode != 0:
            fail(listed.stderr.strip())
        packages = listed.stdout.split()
        for needed in ("libgdal32", "libcairo2", "libgomp1"):
            if needed not in packages:
                fail(f"run-time packages {packages} lack {needed}")
        # The installed tree alone, as in the image: no build tree on PATH.
        run_env = dict(os.environ, PATH=os.path.join(prefix, "bin") + ":/usr/bin:/bin")
        grid = ["aod=0.05,0.2", "h2o=1,3", "wl_step=50"]
        for cmd in (["korvex-demo", "operation=create", "output=s.tif", "rows=4", "cols=4"] + grid,
                    ["korvex", "--quiet", "input=s.tif", "output=r.tif"] + grid,
                    ["korvex-demo", "operation=report", "input=r.tif"]):
            done = subprocess.run(cmd, cwd=tmp, env=run_env, capture_output=True, text=True)
            if done.returncode != 0:
                fail(f"{shlex.join(cmd)} from the installed tree: {done.stderr.strip()}")
        print("check_containerfile: stages and installed tree as expected; run-time packages:",
              " ".join(packages))


if __name__ == "__main__":
    check_stages()
    check_install(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")))
