#include "convert.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace zu::bind {

namespace {

// Tile edge for the transposing copies between C order and the core's column-major
// storage: the rows and columns of one tile stay in the first-level cache.
constexpr std::size_t tile = 16;

// dst[j*rows + i] = src[i*row_stride + j*col_stride] for an array of rows x cols.
// Each tile is written column by column, so the writes are sequential.
void copy_to_column_major(const double* src, std::int64_t row_stride, std::int64_t col_stride,
                          std::size_t rows, std::size_t cols, double* dst) {
    for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
        const std::size_t j1 = std::min(cols, j0 + tile);
        for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
            const std::size_t i1 = std::min(rows, i0 + tile);
            for (std::size_t j = j0; j < j1; ++j) {
                const double* from = src + static_cast<std::int64_t>(j) * col_stride +
                                     static_cast<std::int64_t>(i0) * row_stride;
                double* to = dst + j * rows + i0;
                for (std::size_t i = i0; i < i1; ++i, from += row_stride) *to++ = *from;
            }
        }
    }
}

// Result buffers come from malloc-family allocation and go back with free().
struct free_buffer {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using buffer_ptr = std::unique_ptr<T[], free_buffer>;

// A buffer for n elements. Large ones are aligned to 2 MiB and advised onto huge
// pages, so that filling them does not cost one page fault per 4 KiB.
template <typename T>
buffer_ptr<T> new_buffer(std::size_t n) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - huge) throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
    zu::detail::require_memory(CallScope::current_operation(), static_cast<double>(bytes));
    void* p = nullptr;
    if (bytes >= 2 * huge) {
        p = std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge);
        if (p) zu::detail::advise_huge_pages(p, bytes);
    } else {
        p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    return buffer_ptr<T>(static_cast<T*>(p));
}

template <typename Array, typename T>
Array wrap_buffer(buffer_ptr<T> buffer, std::initializer_list<std::size_t> shape) {
    nb::capsule owner(buffer.get(), [](void* p) noexcept { std::free(p); });
    return Array(buffer.release(), shape, owner);
}

nb::list names_to_list(const std::vector<std::string>& names) {
    nb::list list;
    for (const std::string& name : names) {
        PyObject* text =
            PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (!text) throw nb::python_error();
        list.append(nb::steal(text));
    }
    return list;
}

// One group of a group pair: a sequence of non-negative integers.
arma::uvec parse_group(nb::handle group) {
    if (!PySequence_Check(group.ptr())) throw std::bad_cast();
    const std::size_t size = nb::len(group);
    zu::detail::require_memory(CallScope::current_operation(),
                               static_cast<double>(size) * sizeof(arma::uword));
    // Left unfilled: every entry is written by the iteration below or the group is
    // refused, so a length that the iteration does not bear out costs no memory.
    arma::uvec indices(size, arma::fill::none);
    std::size_t count = 0;
    for (nb::handle item : group) {
        // A sequence whose iteration yields more items than its length claims.
        if (count == size) throw std::bad_cast();
        indices[count++] = nb::cast<std::uint64_t>(item);
    }
    if (count != size) throw std::bad_cast();
    return indices;
}

// Calls visit(i, item) for the items of a Python list in order. The list is read by
// index with a bounds check on every step, because the casts made for an item may
// run Python code that changes the list.
template <typename Visit>
void for_each_item(const nb::list& list, Visit visit) {
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GetItem(list.ptr(), i));
        visit(static_cast<std::size_t>(i), item);
    }
}

// The operation whose call is in progress. Calls run under the interpreter lock, which
// the bindings never release, so one call is in progress at a time per thread.
thread_local const char* current_call = nullptr;

}  // namespace

CallScope::CallScope(const char* operation)
    : operation_(operation), outer_operation_(current_call),
      previous_stream_(&arma::get_cerr_stream()) {
    current_call = operation;
    arma::set_cerr_stream(warnings_);
}

CallScope::~CallScope() {
    arma::set_cerr_stream(*previous_stream_);
    current_call = outer_operation_;
}

const char* CallScope::current_operation() { return current_call ? current_call : "_libtav"; }

void CallScope::issue_warnings() {
    // The library writes each warning as "\nwarning: <text>\n"; the same text can come
    // once per dimension or per step of a call, and is issued once.
    std::vector<std::string> distinct;
    std::istringstream lines(warnings_.str());
    const std::string prefix = "warning: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
        if (std::find(distinct.begin(), distinct.end(), line) == distinct.end())
            distinct.push_back(std::move(line));
    }
    warnings_.str(std::string());
    for (const std::string& text : distinct) {
        const std::string message = std::string(operation_) + ": " + text;
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw nb::python_error();
    }
}

namespace {

// A column-major copy of a rows x cols array of the given strides (in elements).
arma::mat column_major_copy(const double* data, std::int64_t row_stride, std::int64_t col_stride,
                            std::size_t rows, std::size_t cols) {
    arma::mat matrix(rows, cols, arma::fill::none);
    zu::detail::advise_huge_pages(matrix.memptr(), matrix.n_elem * sizeof(double));
    if (rows > 0 && cols > 0)
        copy_to_column_major(data, row_stride, col_stride, rows, cols, matrix.memptr());
    return matrix;
}

}  // namespace

arma::mat to_mat(const MatIn& array) {
    return column_major_copy(array.data(), array.stride(0), array.stride(1), array.shape(0),
                             array.shape(1));
}

arma::mat view_or_copy(const MatAnyOrder& array) {
    const std::size_t rows = array.shape(0), cols = array.shape(1);
    if (rows == 0 || cols == 0) return arma::mat(rows, cols);
    const bool column_major = array.stride(0) == 1 &&
                              (cols == 1 || array.stride(1) == static_cast<std::int64_t>(rows));
    if (column_major)
        return arma::mat(const_cast<double*>(array.data()), rows, cols, /*copy_aux_mem=*/false,
                         /*strict=*/true);
    return column_major_copy(array.data(), array.stride(0), array.stride(1), rows, cols);
}

arma::mat rows_as_columns(const MatIn& array) {
    const std::size_t rows = array.shape(0), cols = array.shape(1);
    if (rows == 0 || cols == 0) return arma::mat(cols, rows);
    return arma::mat(const_cast<double*>(array.data()), cols, rows, /*copy_aux_mem=*/false,
                     /*strict=*/true);
}

arma::vec to_vec(const VecIn& array) {
    arma::vec vector(array.shape(0), arma::fill::none);
    if (vector.n_elem > 0)
        std::memcpy(vector.memptr(), array.data(), vector.n_elem * sizeof(double));
    return vector;
}

arma::uvec to_index_vector(const std::vector<int>& values) {
    arma::uvec indices(values.size());
    // Sign extension: a negative index becomes a huge one that the bounds checks refuse.
    for (std::size_t k = 0; k < values.size(); ++k)
        indices[k] = static_cast<arma::uword>(static_cast<std::int64_t>(values[k]));
    return indices;
}

void check_finite(const arma::mat& matrix, const char* name) {
    if (!matrix.is_finite())
        throw std::invalid_argument(
            std::string(name) +
            " contains NaN or Inf — filter or impute rows with non-finite values before calling");
}

MatOut from_mat(const arma::mat& matrix) {
    const std::size_t rows = matrix.n_rows, cols = matrix.n_cols;
    auto buffer = new_buffer<double>(rows * cols);
    // Reading the column-major matrix as a cols x rows C-order array and copying it
    // transposed gives the rows x cols C-order result.
    if (rows > 0 && cols > 0)
        copy_to_column_major(matrix.memptr(), static_cast<std::int64_t>(rows), 1, cols, rows,
                             buffer.get());
    return wrap_buffer<MatOut>(std::move(buffer), {rows, cols});
}

MatOut from_mat_by_row(arma::mat&& by_row) {
    const std::size_t rows = by_row.n_cols, cols = by_row.n_rows;
    // The matrix already has the memory order of the C-order result: instead of
    // copying a result of possibly hundreds of megabytes, the array takes it over.
    auto owner = std::make_unique<arma::mat>(std::move(by_row));
    double* data = owner->memptr();
    nb::capsule capsule(owner.get(), [](void* p) noexcept { delete static_cast<arma::mat*>(p); });
    owner.release();
    return MatOut(data, {rows, cols}, capsule);
}

VecOut from_vec(const arma::vec& vector) {
    auto buffer = new_buffer<double>(vector.n_elem);
    if (vector.n_elem > 0)
        std::memcpy(buffer.get(), vector.memptr(), vector.n_elem * sizeof(double));
    return wrap_buffer<VecOut>(std::move(buffer), {vector.n_elem});
}

IndexOut from_index_vector(const arma::uvec& indices) {
    auto buffer = new_buffer<std::int64_t>(indices.n_elem);
    for (arma::uword k = 0; k < indices.n_elem; ++k)
        buffer[k] = static_cast<std::int64_t>(indices[k]);
    return wrap_buffer<IndexOut>(std::move(buffer), {indices.n_elem});
}

nb::tuple contributing_lines_to_tuple(const ContributingLines& found) {
    const std::size_t n_columns = found.line.size();
    std::size_t total = 0;
    for (const auto& lines : found.line) total += lines.size();
    auto offset = new_buffer<std::int64_t>(n_columns + 1);
    auto line = new_buffer<std::int64_t>(total);
    auto value = new_buffer<double>(total);
    std::size_t at = 0;
    offset[0] = 0;
    for (std::size_t q = 0; q < n_columns; ++q) {
        const std::size_t size = found.line[q].size();
        if (size > 0) {
            std::memcpy(line.get() + at, found.line[q].data(), size * sizeof(std::int64_t));
            std::memcpy(value.get() + at, found.value[q].data(), size * sizeof(double));
        }
        at += size;
        offset[q + 1] = static_cast<std::int64_t>(at);
    }
    return nb::make_tuple(wrap_buffer<IndexOut>(std::move(offset), {n_columns + 1}),
                          wrap_buffer<IndexOut>(std::move(line), {total}),
                          wrap_buffer<VecOut>(std::move(value), {total}));
}

ConnectionKey key_from_lists(const std::vector<int>& from_, const std::vector<int>& to) {
    if (from_.size() != to.size())
        throw std::invalid_argument("from and to must have the same length");
    ConnectionKey key{arma::uvec(from_.size()), arma::uvec(to.size())};
    for (std::size_t k = 0; k < from_.size(); ++k) {
        if (from_[k] < 0 || to[k] < 0) throw std::invalid_argument("key indices must be >= 0");
        key.from_[k] = static_cast<arma::uword>(from_[k]);
        key.to[k] = static_cast<arma::uword>(to[k]);
    }
    return key;
}

nb::tuple key_to_tuple(const ConnectionKey& key) {
    return nb::make_tuple(from_index_vector(key.from_), from_index_vector(key.to));
}

std::vector<GroupPair> parse_group_pairs(const nb::list& group_pairs) {
    std::vector<GroupPair> pairs;
    pairs.reserve(nb::len(group_pairs));
    for_each_item(group_pairs, [&](std::size_t i, nb::handle item) {
        if (!PySequence_Check(item.ptr())) throw std::bad_cast();
        if (nb::len(item) != 2)
            throw std::runtime_error("group_pairs[" + std::to_string(i) +
                                     "] must be a length-2 sequence (a, b)");
        GroupPair pair;
        pair.a = parse_group(item[0]);
        pair.b = parse_group(item[1]);
        pairs.push_back(std::move(pair));
    });
    return pairs;
}

std::vector<arma::mat> parse_conversations(const nb::list& conversations) {
    std::vector<arma::mat> matrices;
    matrices.reserve(nb::len(conversations));
    for_each_item(conversations, [&](std::size_t, nb::handle item) {
        matrices.push_back(to_mat(nb::cast<MatIn>(item, /*convert=*/true)));
    });
    return matrices;
}

nb::dict node_positions_to_dict(const NodePositions& positions) {
    nb::dict d;
    d["nodes"] = from_mat(positions.nodes);
    d["centroids"] = from_mat(positions.centroids);
    d["weights"] = from_mat(positions.weights);
    d["points"] = from_mat(positions.points);
    return d;
}

nb::dict moved_nodes_to_dict(const MovedNodes& moved) {
    nb::dict d;
    d["nodes"] = from_mat(moved.nodes);
    d["centroids"] = from_mat(moved.centroids);
    return d;
}

nb::dict rotation_to_dict(const RotationResult& rotation) {
    nb::list names = names_to_list(rotation.column_names);
    nb::dict d;
    d["rotation"] = from_mat(rotation.rotation);
    d["eigenvalues"] = from_vec(rotation.eigenvalues);
    d["column_names"] = names;
    return d;
}

nb::dict window_result_to_dict(const WindowResult& result) {
    nb::dict d;
    d["window_size"] = result.window_size;
    d["peak_lag"] = result.peak_lag;
    d["lag"] = from_vec(result.lag);
    d["frob"] = from_vec(result.frob);
    d["frob_sq_unbiased"] = from_vec(result.frob_sq_unbiased);
    d["frob_unbiased_signed"] = from_vec(result.frob_unbiased_signed);
    d["total_weight"] = from_vec(result.total_weight);
    return d;
}

}  // namespace zu::bind
