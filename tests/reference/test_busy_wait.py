"""How long waiters look before they sleep, and the look itself."""

import time

import pytest

from velmora_core.utils import busy_wait


@pytest.fixture
def fresh(monkeypatch):
    monkeypatch.setattr(busy_wait, "_budget", None)  # read again
    monkeypatch.delenv(busy_wait.BUSY_WAIT_ENV, raising=False)
    return monkeypatch


@pytest.mark.parametrize("text,seconds", [("0", 0.0), ("250", 250e-6), (" 1e3 ", 1e-3), ("1000000", 1.0)])
def test_budget_from_the_environment(fresh, text, seconds):
    fresh.setenv(busy_wait.BUSY_WAIT_ENV, text)
    assert busy_wait.budget() == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["fast", "-1", "nan", "2000000"])
def test_a_bad_budget_is_refused_naming_the_setting(fresh, text):
    fresh.setenv(busy_wait.BUSY_WAIT_ENV, text)
    with pytest.raises(ValueError, match=busy_wait.BUSY_WAIT_ENV):
        busy_wait.budget()


@pytest.mark.parametrize("cpus,seconds", [(1, 0.0), (3, 0.0), (4, 3e-3), (15, 3e-3)])
def test_the_default_looks_only_with_cpus_to_spare(fresh, cpus, seconds):
    fresh.setattr(busy_wait, "_cpus", lambda: cpus)
    assert busy_wait.budget() == pytest.approx(seconds)


def test_spin_returns_the_first_true_result_or_gives_up_in_time():
    answers = iter([[], [], ["ready"], ["later"]])
    assert busy_wait.spin(lambda: next(answers), 5.0) == ["ready"]
    calls = []
    start = time.monotonic()
    assert busy_wait.spin(lambda: calls.append(1), 0.02) is None
    assert 0.02 <= time.monotonic() - start < 1.0 and len(calls) > 1
    assert busy_wait.spin(lambda: calls.append(2), 0.0) is None and calls[-1] == 2  # asked once
