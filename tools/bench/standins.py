"""Stand-ins for the two estimators, for the benchmarks of the module's own
work: small Python classes whose methods do next to nothing, so that what
differs between the compiled main and the plain one is the glue around them.

They keep the shapes the real ones produce: coef_ of a fit on a one-column y
lists one row (element 0 is a list), of a fit on a flat y no row (element 0
is a float, and line 24 fails on it)."""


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


NAMES = ("PolynomialFeatures", "LinearRegression")


def patch(module, flat=False):
    """Binds the stand-ins as the module's globals; returns what to restore."""
    saved = {name: getattr(module, name) for name in NAMES}
    module.PolynomialFeatures = PolynomialFeatures
    module.LinearRegression = FlatLinearRegression if flat else LinearRegression
    return saved


def restore(module, saved):
    for name, value in saved.items():
        setattr(module, name, value)
