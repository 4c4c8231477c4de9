"""Light stand-ins for what main calls, kept in one place.

PolynomialFeatures and LinearRegression, with install(), stand in for
scikit-learn, NumPy and matplotlib in the tests that import Vemro in an
interpreter of their own without the real packages: the import stress tests
(fresh interpreters) and the allocation sweep (a prepared one that forks).
They give main what it needs and nothing more; collections and json stay
real.

StandInFeatures and StandInModel are patched into a running module's
globals by the stress tests and the reliability command: the model takes
its fitted attributes from y, a Fit record, so that each statement of main
can be made to fail through the arguments alone.

Imported by file name from tests/, so it imports nothing of the project."""

import sys
import types


class Values:
    """What an array gives main: its tolist() returns the value it holds."""

    def __init__(self, value):
        self.value = value

    def tolist(self):
        return self.value


class PolynomialFeatures:
    def __init__(self, degree):
        self.degree = degree

    def fit_transform(self, x):
        return [[v ** p for p in range(self.degree + 1)] for v in x]


class LinearRegression:
    def fit(self, x, y):
        self.intercept_ = Values(float(y[0]))
        self.coef_ = Values([[float(sum(row)) for row in zip(*x)]])


class Fit:
    """What the stand-in model's fit() does: raise, or set the given
    attributes."""

    def __init__(self, raises=None, **attributes):
        self.raises = raises
        self.attributes = attributes

    def apply(self, model):
        if self.raises is not None:
            raise self.raises("fit failed")
        for name, value in self.attributes.items():
            setattr(model, name, value)


class StandInFeatures:
    def __init__(self, degree):
        if degree == "bad degree":
            raise ValueError("bad degree")
        self.degree = degree

    def fit_transform(self, x):
        if isinstance(x, str):
            raise ValueError("bad x")
        return x


class StandInModel:
    def fit(self, x, y):
        y.apply(self)
        return self


class RaisingToList:
    def tolist(self):
        raise RuntimeError("tolist failed")


def stand_in(name, **attributes):
    """A new module of that name in sys.modules, with these attributes."""
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module
    return module


def install(features=PolynomialFeatures, model=LinearRegression, numpy=True):
    """Puts the stand-in packages into sys.modules, with these two classes
    (and, unless `numpy` is false, an empty NumPy); parents carry their
    submodules, as the real packages do."""
    sklearn = stand_in("sklearn")
    sklearn.linear_model = stand_in("sklearn.linear_model", LinearRegression=model)
    sklearn.preprocessing = stand_in("sklearn.preprocessing", PolynomialFeatures=features)
    if numpy:
        stand_in("numpy")
    stand_in("matplotlib").pyplot = stand_in("matplotlib.pyplot")
