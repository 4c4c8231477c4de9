"""Light stand-ins for scikit-learn, NumPy and matplotlib, for the tests that
import Vemro in an interpreter of their own without the real packages: the
import stress tests (fresh interpreters) and the allocation sweep (a prepared
one that forks).  They give main what it needs and nothing more; collections
and json stay real.

Imported by file name from tests/, so it imports nothing of the project."""

import sys
import types


class Array:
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
        self.intercept_ = Array(float(y[0]))
        self.coef_ = Array([[float(sum(row)) for row in zip(*x)]])


def stand_in(name, **attributes):
    """A new module of that name in sys.modules, with these attributes."""
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module
    return module


def install():
    """Puts the stand-in packages into sys.modules; parents carry their
    submodules, as the real packages do."""
    sklearn = stand_in("sklearn")
    sklearn.linear_model = stand_in("sklearn.linear_model", LinearRegression=LinearRegression)
    sklearn.preprocessing = stand_in("sklearn.preprocessing", PolynomialFeatures=PolynomialFeatures)
    stand_in("numpy")
    stand_in("matplotlib").pyplot = stand_in("matplotlib.pyplot")
