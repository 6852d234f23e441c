#!/usr/bin/env python3
"""Submits one workflow job to Slurm and prints its job id.

snakemake calls it with the job script as the last argument.  The job's
cores, memory and time limit come from its rule (threads, resources mem_mb
and runtime in minutes; slurm_partition and slurm_account when set), its
Slurm log goes to <outdir>/logs/slurm/ beside the job's own log, and
sbatch is called without a shell.  KORVEX_SBATCH_ARGS adds sbatch options
(shell-quoted) to every job, e.g. "--qos=short".
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys


def job_properties(jobscript):
    with open(jobscript) as f:
        for line in f:
            m = re.match(r"# properties = (.*)", line)
            if m:
                return json.loads(m.group(1))
    sys.exit(f"submit.py: no job properties in the job script <{jobscript}>")


def file_tag(name):
    """The job's name as a plain file name; names that had other characters
    keep a hash of the original, so that "d e" and "d_e" stay apart."""
    tag = re.sub(r"[^A-Za-z0-9._+-]", "_", name)
    if tag != name:
        tag += "-" + hashlib.sha1(name.encode()).hexdigest()[:8]
    return tag


def main():
    jobscript = sys.argv[-1]
    job = job_properties(jobscript)
    resources = job.get("resources", {})
    wildcards = job.get("wildcards", {})
    tag = file_tag("-".join([job.get("rule", "job")] + [str(v) for v in wildcards.values()]))
    logs = job.get("log") or []
    logdir = os.path.join(os.path.dirname(logs[0]) if logs else "logs", "slurm")
    os.makedirs(logdir, exist_ok=True)
    cmd = [
        "sbatch", "--parsable",
        f"--job-name=korvex-{tag}",
        f"--cpus-per-task={int(job.get('threads', 1))}",
        f"--output={os.path.join(logdir, tag + '-%j.out')}",
    ]
    if resources.get("mem_mb"):
        cmd.append(f"--mem={int(resources['mem_mb'])}M")
    if resources.get("runtime"):
        cmd.append(f"--time={int(resources['runtime'])}")
    for key, option in (("slurm_partition", "--partition"), ("slurm_account", "--account")):
        if resources.get(key):
            cmd.append(f"{option}={resources[key]}")
    cmd += shlex.split(os.environ.get("KORVEX_SBATCH_ARGS", ""))
    cmd.append(jobscript)
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"submit.py: sbatch failed for {tag}: {done.stderr.strip() or done.returncode}")
    print(done.stdout.strip().split(";")[0])


if __name__ == "__main__":
    main()
