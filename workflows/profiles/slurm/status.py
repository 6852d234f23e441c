#!/usr/bin/env python3
"""Prints running, success or failed for a Slurm job id, as snakemake asks.

The queue (squeue) knows pending and running jobs; accounting (sacct) the
state a job ended in, so a job the scheduler killed (time or memory limit,
node failure, scancel) is seen as failed.  A job neither knows any more is
reported as ended: snakemake then checks its outputs itself and fails it
when they are missing, instead of waiting for it forever.
"""
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD", "REQUEUE_HOLD",
           "REQUEUE_FED"}


def ask(cmd):
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    lines = [l.strip() for l in done.stdout.splitlines() if l.strip()]
    # sacct lists the job first, then its steps; "CANCELLED by 123" names who.
    return lines[0].split()[0].rstrip("+") if done.returncode == 0 and lines else ""


def main():
    jobid = sys.argv[1]
    state = ask(["squeue", "--noheader", "--jobs", jobid, "--format", "%T"])
    if not state:
        state = ask(["sacct", "--noheader", "--parsable2", "--allocations", "--jobs", jobid,
                     "--format", "State"])
    if not state or state == "COMPLETED":
        print("success")
    elif state in RUNNING:
        print("running")
    else:
        print("failed")


if __name__ == "__main__":
    main()
