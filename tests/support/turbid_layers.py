"""Exact answers of laterally infinite turbid layers under a uniform sky."""

import numpy as np


def diffuse_transmittance(tau):
    """2 E3(tau): the share of a uniform sky's irradiance that crosses a layer
    of optical depth tau at normal incidence (midpoint rule in mu)."""
    mu = (np.arange(200000) + 0.5) / 200000
    return float(np.mean(2 * mu * np.exp(-tau / mu)))
