// Conversions between Python objects and the core's types: the only place that
// touches NumPy memory. Every binding of the function table goes through these.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libtav/accumulation.hpp"
#include "libtav/records.hpp"

namespace zu::bind {

namespace nb = nanobind;

// An array parameter that also takes arrays of the other byte order: nanobind reads
// only native-order memory and refuses the rest before it would convert them, so such
// an array is first converted to the same dtype in native order (one copy), then read
// like any other. Everything else an ndarray parameter offers is inherited.
template <typename Array>
struct NativeOrder : Array {
    NativeOrder() = default;
    explicit NativeOrder(Array&& array) : Array(std::move(array)) {}
};

// Array parameters: float64, C-contiguous, CPU views (NumPy arrays of other dtypes,
// orders or byte orders are converted first). The element type is const because the
// core only reads its inputs: read-only arrays (memory maps, np.frombuffer,
// np.broadcast_to, pandas' copy-on-write to_numpy()) are accepted as they are.
using MatIn = NativeOrder<nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>;
using VecIn = NativeOrder<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>;
// A 2-dimensional float64 array of any memory order, for the operations that can
// read a column-major (Fortran-order) input in place instead of copying it.
using MatAnyOrder = NativeOrder<nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>>;
// One integer id per line.
using IdsIn =
    NativeOrder<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>;
// Results: new NumPy arrays that own their buffers.
using MatOut = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using VecOut = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using IndexOut = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

// One call of the function table, from the first conversion to the result. While it
// lasts, the matrix library's warnings go to a buffer of the call instead of the
// process's standard error; `done` then issues each distinct one once, in the order
// first seen, as a Python RuntimeWarning "<operation>: <warning>". A warning that the
// caller's filters turn into an error is raised as that error. A call that fails
// raises its exception and drops the warnings collected so far.
class CallScope {
public:
    explicit CallScope(const char* operation);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // Issues the collected warnings and passes the core's result through.
    template <typename Result>
    Result&& done(Result&& result) {
        issue_warnings();
        return std::forward<Result>(result);
    }

    // The operation of the call in progress (for messages of the converters), or
    // "_libtav" outside any call.
    static const char* current_operation();

private:
    void issue_warnings();

    const char* operation_;
    const char* outer_operation_;
    std::ostringstream warnings_;
    std::ostream* previous_stream_;
};

arma::mat to_mat(const MatIn& array);
arma::vec to_vec(const VecIn& array);
// A matrix over the array's own memory when it is column-major (no copy; it must
// outlive the matrix and is only read), else a column-major copy.
arma::mat view_or_copy(const MatAnyOrder& array);
// The n x p C-order array as the p x n matrix over its own memory: column i is row i
// (no copy; the array must outlive the matrix, which is only read).
arma::mat rows_as_columns(const MatIn& array);
arma::uvec to_index_vector(const std::vector<int>& values);

// Refuses a matrix holding NaN or an infinity, naming the parameter.
void check_finite(const arma::mat& matrix, const char* name);

MatOut from_mat(const arma::mat& matrix);
// The array whose rows are the columns of `by_row`, which it takes over without a copy.
MatOut from_mat_by_row(arma::mat&& by_row);
VecOut from_vec(const arma::vec& vector);
IndexOut from_index_vector(const arma::uvec& indices);
// (offset, line, value): every column's lines and values one after the other, column
// q's at offset[q] ... offset[q + 1] - 1.
nb::tuple contributing_lines_to_tuple(const ContributingLines& found);

// Record-specific conversions.
ConnectionKey key_from_lists(const std::vector<int>& from_, const std::vector<int>& to);
nb::tuple key_to_tuple(const ConnectionKey& key);
std::vector<GroupPair> parse_group_pairs(const nb::list& group_pairs);
std::vector<arma::mat> parse_conversations(const nb::list& conversations);
nb::dict node_positions_to_dict(const NodePositions& positions);
nb::dict moved_nodes_to_dict(const MovedNodes& moved);
nb::dict rotation_to_dict(const RotationResult& rotation);
nb::dict window_result_to_dict(const WindowResult& result);

}  // namespace zu::bind

namespace nanobind::detail {

template <typename Array>
struct type_caster<zu::bind::NativeOrder<Array>> {
    using Inner = make_caster<Array>;
    NB_TYPE_CASTER(zu::bind::NativeOrder<Array>, Inner::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        Inner inner;
        if (inner.from_python(src, flags, cleanup)) {
            value = zu::bind::NativeOrder<Array>(std::move(inner.value));
            return true;
        }
        if (!(flags & (uint8_t)cast_flags::convert)) return false;
        // Only an object with a dtype of the other byte order is converted here: what
        // nanobind refused for any other reason stays refused.
        PyObject* converted = nullptr;
        PyObject* dtype = PyObject_GetAttrString(src.ptr(), "dtype");
        if (dtype) {
            PyObject* native = PyObject_GetAttrString(dtype, "isnative");
            if (native && PyObject_Not(native) == 1) {
                PyObject* native_dtype = PyObject_CallMethod(dtype, "newbyteorder", "s", "=");
                if (native_dtype) {
                    converted = PyObject_CallMethod(src.ptr(), "astype", "O", native_dtype);
                    Py_DECREF(native_dtype);
                }
            }
            Py_XDECREF(native);
            Py_DECREF(dtype);
        }
        if (!converted) {
            PyErr_Clear();
            return false;
        }
        const bool ok = inner.from_python(converted, flags, cleanup);
        // The array keeps the copy it reads alive; the cleanup list holds it until the
        // call returns where there is one.
        if (cleanup) cleanup->append(converted);
        else Py_DECREF(converted);
        if (ok) value = zu::bind::NativeOrder<Array>(std::move(inner.value));
        return ok;
    }
};

}  // namespace nanobind::detail
