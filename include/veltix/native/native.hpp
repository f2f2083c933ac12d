// The veltix native toolkit: everything a deliverable module includes.
#pragma once

#include <pybind11/pybind11.h>

#include "veltix/native/arithmetic.hpp"
#include "veltix/native/checks.hpp"
#include "veltix/native/files.hpp"
#include "veltix/native/function.hpp"
#include "veltix/native/helpers.hpp"
#include "veltix/native/module.hpp"
#include "veltix/native/object.hpp"
#include "veltix/native/rng_guard.hpp"
