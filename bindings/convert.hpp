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

#include "libtav/records.hpp"

namespace zu::bind {

namespace nb = nanobind;

// Array parameters: float64, C-contiguous, CPU views (NumPy arrays of other dtypes
// or orders are converted by nanobind first). The element type is const because the
// core only reads its inputs: read-only arrays (memory maps, np.frombuffer,
// np.broadcast_to, pandas' copy-on-write to_numpy()) are accepted as they are.
using MatIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using VecIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// A 2-dimensional float64 array of any memory order, for the operations that can
// read a column-major (Fortran-order) input in place instead of copying it.
using MatAnyOrder = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
// One integer id per line.
using IdsIn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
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
arma::uvec to_index_vector(const std::vector<int>& values);

// Refuses a matrix holding NaN or an infinity, naming the parameter.
void check_finite(const arma::mat& matrix, const char* name);

MatOut from_mat(const arma::mat& matrix);
// The array whose rows are the columns of `by_row`, which it takes over without a copy.
MatOut from_mat_by_row(arma::mat&& by_row);
VecOut from_vec(const arma::vec& vector);
IndexOut from_index_vector(const arma::uvec& indices);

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
