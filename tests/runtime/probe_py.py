"""Plain Python twins of the probe module's functions: same names, qualified
names, parameters, annotations and defaults, so every test can run on both
and compare what the interpreter itself does."""

# ruff: noqa: F821  (probe_value and async_util are looked up at call time)


def plain(a: "int", b=2, *, c: "Dict[str, Any]", d=4) -> "Tuple[Any, ...]":
    """Return the four arguments."""
    return (a, b, c, d)


def wide(a, b, c, d=4, *, e, f, g=7):
    return (a, b, c, d, e, f, g)


def kwonly(*, k):
    return k


def lookup():
    return probe_value


def via_async_to_sync(fn, x):
    return async_util.async_to_sync(fn)(x)


async def ident(x) -> "Any":
    return x


async def await_one(aw):
    return await aw


async def await_two(a, b):
    first = await a
    second = await b
    return (first, second)


async def catch_exception(aw):
    try:
        await aw
    except Exception as e:
        return e
    return None


async def raise_after(exc, aw):
    await aw
    raise exc


async def return_after(value, aw):
    await aw
    return value


async def await_each(aws):
    results = []
    for aw in aws:
        results.append(await aw)
    return results


class Probe:
    def method(self, x) -> "None":
        return (self, x)

    async def amethod(self, x):
        return (self, x)


class ProbeChild(Probe):
    def method(self, x):
        return ("child", super().method(x))


def opt(a, b=None, *, c=None):
    return (a, b, c)
