"""Stand-ins for the two estimators, for the benchmarks of the module's own
work: small Python classes whose methods do next to nothing, so that what
differs between the compiled main and the plain one is the glue around them.

They keep the shapes the real ones produce: coef_ of a fit on a one-column y
lists one row (element 0 is a list), of a fit on a flat y no row (element 0
is a float, and line 24 fails on it).

Two shapes of the same stand-ins: "kept", plain classes whose fit hands out
the same attribute holders on every call, and "slots", classes with
__slots__ (instances without a dictionary) whose fit makes its holders
afresh on every call, as a real estimator makes its arrays."""


class Values(object):
    """An array stand-in: tolist() gives back a ready-made list."""

    def __init__(self, value):
        self.value = value

    def tolist(self):
        return self.value


COEF = Values([[0.0, -2.0, 3.0]])
INTERCEPT = Values([0.5])
FLAT_COEF = Values([0.0, -2.0, 3.0])
FLAT_INTERCEPT = Values(0.5)


class PolynomialFeatures(object):
    def __init__(self, degree=2):
        self.degree = degree

    def fit_transform(self, x):
        return x


class LinearRegression(object):
    def fit(self, x, y):
        self.intercept_ = INTERCEPT
        self.coef_ = COEF
        return self


class FlatLinearRegression(object):
    """What a fit on a one-dimensional y gives: a flat coef_."""

    def fit(self, x, y):
        self.intercept_ = FLAT_INTERCEPT
        self.coef_ = FLAT_COEF
        return self


class SlotValues(object):
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def tolist(self):
        return self.value


class SlotPolynomialFeatures(object):
    __slots__ = ("degree",)

    def __init__(self, degree=2):
        self.degree = degree

    def fit_transform(self, x):
        return x


class SlotLinearRegression(object):
    __slots__ = ("intercept_", "coef_")

    def fit(self, x, y):
        self.intercept_ = SlotValues([0.5])
        self.coef_ = SlotValues([[0.0, -2.0, 3.0]])
        return self


class SlotFlatLinearRegression(object):
    __slots__ = ("intercept_", "coef_")

    def fit(self, x, y):
        self.intercept_ = SlotValues(0.5)
        self.coef_ = SlotValues([0.0, -2.0, 3.0])
        return self


NAMES = ("PolynomialFeatures", "LinearRegression")
SHAPES = {
    "kept": (PolynomialFeatures, LinearRegression, FlatLinearRegression),
    "slots": (SlotPolynomialFeatures, SlotLinearRegression, SlotFlatLinearRegression),
}


def patch(module, flat=False, shape="kept"):
    """Binds the stand-ins of `shape` as the module's globals; returns what
    to restore."""
    saved = {name: getattr(module, name) for name in NAMES}
    features, model, flat_model = SHAPES[shape]
    module.PolynomialFeatures = features
    module.LinearRegression = flat_model if flat else model
    return saved


def restore(module, saved):
    for name, value in saved.items():
        setattr(module, name, value)
