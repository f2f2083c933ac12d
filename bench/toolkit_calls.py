"""Cost of calling a method defined in C++ with the native toolkit against the same method in Python.

The method is a no-op declared `(self, step, latent=None, **kwargs)`, called on an instance. Timings of
the two are interleaved and the best of many rounds is kept; the ratio is what to read (below 1.0 the
native call is cheaper).

    python bench/toolkit_calls.py [--quick]
"""
import argparse
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "native"))
import native_samples  # noqa: E402  (built by `make build`)


class PythonHook:
    def noop(self, step, latent=None, **kwargs):
        pass


CASES = [
    ("positional only", "o.noop(1)"),
    ("with latent=", "o.noop(1, latent=x)"),
    ("with an extra keyword", "o.noop(1, latent=x, foo=2)"),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    args = parser.parse_args()
    number, rounds = (20_000, 3) if args.quick else (500_000, 15)

    subjects = {"C++": native_samples.Hook(), "Python": PythonHook()}
    print(f"{'call':<24}{'C++ ns':>10}{'Python ns':>12}{'ratio':>8}")
    for label, stmt in CASES:
        best = {name: float("inf") for name in subjects}
        for _ in range(rounds):
            for name, obj in subjects.items():
                t = timeit.timeit(stmt, globals={"o": obj, "x": None}, number=number)
                best[name] = min(best[name], t / number * 1e9)
        print(f"{label:<24}{best['C++']:>10.1f}{best['Python']:>12.1f}{best['C++'] / best['Python']:>8.2f}")


if __name__ == "__main__":
    main()
