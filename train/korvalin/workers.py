"""Process pools for the evaluation's per-clip work."""
import concurrent.futures
import contextlib
import multiprocessing
import os

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")


def default_jobs():
    # Each worker holds a model of up to a gigabyte: a few, not one a core.
    return max(1, min(4, (os.cpu_count() or 2) // 2))


@contextlib.contextmanager
def pool(jobs, initializer=None, initargs=()):
    """Fresh (spawned) processes on one thread each: forked ones would
    inherit the parent's OpenMP pool, and many threads a worker oversubscribe
    a machine that `jobs` processes already fill."""
    saved = {k: os.environ.get(k) for k in THREAD_VARIABLES}
    os.environ.update({k: "1" for k in THREAD_VARIABLES})
    try:
        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("spawn"),
                                                    initializer=initializer, initargs=initargs) as executor:
            yield executor
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
