import numpy as np
import pytest
from threadpoolctl import threadpool_info, threadpool_limits

import zu_tav
from zu_tav import _threads
from zu_tav.datasets import CODES, synthetic_corpus


def _blas_threads():
    return sorted({lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"})


@pytest.mark.parametrize("operations, wanted", [
    (10.0, 1),                              # a small product: one thread
    (3 * _threads.WORK_PER_THREAD, 2),      # worth two threads, and two are allowed
    (1e15, 2),                              # never more than the caller allows
])
def test_small_steps_run_on_fewer_threads_and_the_callers_limit_is_kept(operations, wanted):
    with threadpool_limits(2, user_api="blas"):
        assert _threads.threads_for(operations) == wanted
        with _threads.limited(operations):
            assert _blas_threads() == [wanted]
        assert _blas_threads() == [2]


def test_fit_gives_the_same_numbers_whatever_the_threads():
    table = synthetic_corpus(seed=3, n_teams=40, speakers_per_team=2, conversations_per_team=1,
                             lines_per_conversation=30, text=False)
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                            window_back=4)
    before = _blas_threads()
    with threadpool_limits(1, user_api="blas"):
        one = zu_tav.fit(acc)
    every = zu_tav.fit(acc)
    assert _blas_threads() == before
    np.testing.assert_allclose(every.points.to_numpy(), one.points.to_numpy(), rtol=1e-12,
                               atol=1e-14)
    np.testing.assert_allclose(every.fit_quality.to_numpy(dtype=float),
                               one.fit_quality.to_numpy(dtype=float), rtol=1e-12, atol=1e-14)


def test_a_permutation_kernel_gives_the_blas_library_its_threads_back():
    # The team of a large call multiplies on its own threads and holds the library to one
    # meanwhile; afterwards the caller's count must be back, under a limit as without.
    values = np.random.default_rng(0).normal(size=(3000, 4))
    for limit in (3, None):
        with threadpool_limits(limit, user_api="blas"):
            before = _blas_threads()
            zu_tav.permuted_differences(values, 1000, count=300, seed=1)
            assert _blas_threads() == before
