// Numbers as text: a helper of the package's table writer, not a row of the function
// table (its name starts with an underscore).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "libtav/text.hpp"

namespace zu::bind {

using namespace nanobind::literals;

void bind_text(nb::module_& m) {
    m.def(
        "_number_rows",
        [](const MatIn& values) {
            CallScope call("_number_rows");
            const arma::mat matrix = to_mat(values);
            return call.done(zu::number_rows(matrix));
        },
        "values"_a,
        R"doc(Each row of `values` as one line of comma-separated numbers, for a CSV file.

Every number is the shortest text that reads back to it, laid out as Python's
``repr`` lays out a float; NaN is an empty field.

Examples
--------
>>> import numpy as np
>>> from zu_tav import _libtav
>>> _libtav._number_rows(np.array([[0.1, 1e-05, 2.0], [np.nan, -0.0, 1e16]]))
['0.1,1e-05,2.0', ',-0.0,1e+16'])doc");
}

}  // namespace zu::bind
