"""Types of the compiled module Vemro, for editors and type checkers.

The module is a C++ extension; this file describes what importing it binds.
"""

# The names imported as "import a as a" or "from m import a as a" are globals
# of the module; the other imports only serve the declarations below.
import json as json
from collections import defaultdict as defaultdict
from typing import Any, Dict

import matplotlib.pyplot
import numpy
from sklearn.linear_model import LinearRegression as LinearRegression
from sklearn.preprocessing import PolynomialFeatures as PolynomialFeatures

np = numpy
plt = matplotlib.pyplot

__test__: Dict[str, Any]


# x and y: samples in one column, such as NumPy arrays of shape (n, 1) or
# lists of one-item lists; anything that scikit-learn accepts.
def main(degree: int, x: Any, y: Any) -> str:
    """
    Vemro:回归函数
    degree:回归多项式的最高次数
    x:输入数据,一维矩阵
    y:输出数据,一维矩阵
    返回值为各项的系数
    """
    ...
