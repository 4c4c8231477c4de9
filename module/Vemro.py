from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import PolynomialFeatures
import numpy as np
from collections import defaultdict
import json
import matplotlib.pyplot as plt


def main(degree, x, y):
    """
    Vemro:回归函数
    degree:回归多项式的最高次数
    x:输入数据,一维矩阵
    y:输出数据,一维矩阵
    返回值为各项的系数
    """
    result = defaultdict(int)
    poly = PolynomialFeatures(degree=degree)
    x = poly.fit_transform(x)
    model = LinearRegression()
    model.fit(x, y)
    intercept = model.intercept_
    coef = model.coef_
    result["coef"] = coef.tolist()[0][::-1][:-1]
    result["intercept"] = intercept.tolist()
    return json.dumps(result)
