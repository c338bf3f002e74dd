// The accumulation of the function table: the connection layouts, the stanza window
// and the accumulation into units, with the whole-conversation window extent.
// Each row converts its arguments, calls one core operation and converts the result.
// Docstrings are numpydoc, flush left in raw strings so that help() and the generated
// stub show them as they are; their Examples run as doctests (tests/test_docs.py).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "libtav/accumulation.hpp"

#include <optional>

namespace zu::bind {

using namespace nanobind::literals;

// Registers the two functions that tell which codes a result column stands for. Both only wrap the
// core's key builders, so the column order is decided there and not repeated here; it has to stay
// in step with the accumulation functions below, whose columns are labelled with these keys.
void bind_connection_keys(nb::module_& m) {
    // The diagonal switch renumbers the columns as well as adding some: column 2 joins codes 1 and
    // 2 without it, but code 1 with itself when it is on. A key therefore only fits arrays made
    // with the same setting.
    m.def(
        "undirected_connection_key",
        [](int n_codes, bool diagonal) {
            // The scope has to open before the core runs and stay open until the result is
            // converted. Its constructor points Armadillo's warning stream at a buffer and records
            // the operation name, which the memory checks made while allocating result arrays read
            // back; its destructor restores the previous stream and name.
            CallScope call("undirected_connection_key");
            // key_to_tuple copies both index vectors into fresh int64 buffers that the arrays own,
            // so the core's temporary key may end with this statement. With n_codes = 4 there are
            // 4*3/2 = 6 columns, and column 4 = 3*2/2 + 1 holds the pair (1, 3).
            return key_to_tuple(call.done(zu::undirected_connection_key(n_codes, diagonal)));
        },
        "n_codes"_a, "diagonal"_a = false,
        R"doc(Key of the undirected column layout: the two codes of every column.

(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;
with diagonal A & A, A & B, B & B, ...

Without the diagonal, column j*(j-1)/2 + k connects codes k < j; with it,
column j*(j+1)/2 + k connects codes k <= j. The first code of a pair, the
smaller one, is its "from" code. This is the column layout of
`accumulate_stanza` (without the diagonal) and of the line weights that
`node_positions` reads; the arrays can label columns or be passed as a key
to the ``*_by_key`` functions.

Parameters
----------
n_codes : int
    Number of codes, 0 <= n_codes <= 46341 (46340 with the diagonal, so
    that the column count fits a 32-bit integer).
diagonal : bool, default False
    Also one column per code with itself.

Returns
-------
from_ : ndarray of int64, shape (n_columns,)
    The first code of every column.
to : ndarray of int64, shape (n_columns,)
    The second code of every column. n_columns is n_codes*(n_codes-1)/2,
    or n_codes*(n_codes+1)/2 with the diagonal. Both are new arrays.

Raises
------
ValueError
    `n_codes` is negative or above the limit.
MemoryError
    The key cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import zu_tav
>>> from_, to = zu_tav.undirected_connection_key(3)
>>> from_.tolist(), to.tolist()
([0, 0, 1], [1, 2, 2])
>>> [f"{'ABC'[a]} & {'ABC'[b]}" for a, b in zip(from_, to)]
['A & B', 'A & C', 'B & C']
>>> [a.tolist() for a in zu_tav.undirected_connection_key(3, diagonal=True)]
[[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]])doc");

    // There is no diagonal switch here because the ordered layout has its self-connections built
    // in, one column for each of the n_codes squared pairs. That square sets the limit on n_codes:
    // 46340 squared is 2147395600 and fits a signed 32-bit integer, while 46341 squared is
    // 2147488281 and does not.
    m.def(
        "directed_connection_key",
        [](int n_codes) {
            CallScope call("directed_connection_key");
            // The ground code varies fastest. With n_codes = 3, column 5 has ground 5 % 3 = 2 and
            // response 5 / 3 = 1, and going back 1*3 + 2 gives 5 again.
            return key_to_tuple(call.done(zu::directed_connection_key(n_codes)));
        },
        "n_codes"_a,
        R"doc(Key of the directed column layout: ground and response code of every column.

(from, to) of the ordered columns: column j*n+i is ground i -> response j.

The from code of column c is c % n_codes (the ground), the to code is
c // n_codes (the response); the diagonal columns c = i*(n_codes+1) are
self-connections. This is the column layout of `accumulate_stanza` with
``ordered=True`` and of the line weights that `directed_node_positions`
reads.

Parameters
----------
n_codes : int
    Number of codes, 0 <= n_codes <= 46340.

Returns
-------
from_ : ndarray of int64, shape (n_codes**2,)
    The ground code of every column.
to : ndarray of int64, shape (n_codes**2,)
    The response code of every column. Both are new arrays.

Raises
------
ValueError
    `n_codes` is negative or above the limit.
MemoryError
    The key cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import zu_tav
>>> from_, to = zu_tav.directed_connection_key(2)
>>> from_.tolist(), to.tolist()
([0, 1, 0, 1], [0, 0, 1, 1])
>>> [f"{'AB'[g]} -> {'AB'[r]}" for g, r in zip(from_, to)]
['A -> A', 'B -> A', 'A -> B', 'B -> B'])doc");
}

// Adds one more overload of accumulate_units for codes of element type Int. The array type asks
// for exactly two dimensions, contiguous column-major order and CPU memory, since the body hands
// on a bare pointer and two sizes. The caller picks Int, one instantiation per overload.
template <class Int>
void bind_integer_units(nb::module_& m) {
    using Codes = nb::ndarray<const Int, nb::ndim<2>, nb::f_contig, nb::device::cpu>;
    // This overload carries no docstring; the float64 one documents the shared name. Argument
    // names, order and defaults must match that one, or the same Python call would behave
    // differently depending on the element type of codes.
    m.def(
        "accumulate_units",
        [](const Codes& codes, const IdsIn& conversation, const IdsIn& unit,
           std::int64_t n_units, int window_back, int window_forward, bool binary,
           bool ordered) {
            // The name is the same as in the float64 overload, so warnings and memory errors read
            // alike whichever element type was passed.
            CallScope call("accumulate_units");
            const zu::IntegerCodes<Int> view{codes.data(), codes.shape(0), codes.shape(1)};
            // Each id array goes over as pointer and length, without a copy. The core returns one
            // matrix column per unit, and from_mat_by_row swaps the two sizes: 4 codes undirected
            // and 2 units give a 6 x 2 matrix, seen from Python as shape (2, 6).
            return from_mat_by_row(call.done(zu::accumulate_units_by_row(
                view, {conversation.data(), conversation.shape(0)}, {unit.data(), unit.shape(0)},
                n_units, window_back, window_forward, binary, ordered)));
        },
        "codes"_a, "conversation"_a, "unit"_a, "n_units"_a, "window_back"_a = 1,
        "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false);
}

// Registration order matters within this group: the float64 form of accumulate_units comes before
// the integer forms, which decides who gets the call when an argument needs converting. The group
// ends with the window constant that callers pass as window_back or window_forward.
void bind_accumulation(nb::module_& m) {
    // The docstring's five equal lines, traced with window_back 2 and window_forward 1: a middle
    // line has S = L = (1, 1), so 3*3 - 1 - 1 = 7. The first has no S, so 2*2 - 1 = 3. The last
    // lacks one forward row, which leaves 1 - 1 = 0 rows in S, so 2*2 = 4. For ordered, g = (1, 0)
    // and x = (1, 1) give the columns 1, 0.5, 1.5, 0 before binary is applied.
    m.def(
        "accumulate_stanza",
        [](const MatIn& codes, int window_back, int window_forward, bool binary, bool ordered) {
            // A Python filter may turn a warning into an exception, which issue_warnings then
            // throws. The scope's destructor still runs as the stack unwinds, so the next call
            // does not write into a buffer that is gone.
            CallScope call("accumulate_stanza");
            return from_mat_by_row(call.done(zu::accumulate_stanza_by_row(
                to_mat(codes), window_back, window_forward, binary, ordered)));
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
        "ordered"_a = false,
        R"doc(Stanza-window accumulation: connection values of every line from a window of lines.

ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).
ordered=True: directed — focal row as response, prior window rows as ground,
returns (n_rows × n_codes²). window_forward is ignored when ordered=True.

Every row of `codes` in turn is the focal row. Its window runs from
``window_back - 1`` rows before it to `window_forward` rows after it,
clipped at the first and last rows. Undirected: with S the sum of the
window rows before the focal row x and L the sum of those after it, the
value of codes k < j is (S+x+L)[k]*(S+x+L)[j] - S[k]*S[j] - L[k]*L[j],
i.e. pairs inside the focal row, between the focal row and every other
window row, and between rows before and rows after it; pairs among the
earlier rows alone, or the later rows alone, are not counted.

Near the last row, where fewer than `window_forward` rows follow the
focal row, the window is clipped, and the rows it lacks are taken off
the earlier rows that are left out: of the h rows before the focal row
only the first h - (window_forward - rows after) (none, when that is
not positive) form S, and the other earlier rows pair with each other
and with S, counting toward the focal row. So in the last rows of a
conversation pairs among earlier rows do count: an empty last row can
have connections, and a run of equal rows gets larger values at its
end (see the examples). Ordered,
with g the sum of the window rows before the focal row: the value of
ground a -> response b is g[a]*x[b] + x[a]*x[b]/2 for a != b and
g[a]*x[a] for a == b, so a pair of distinct codes inside the focal row
counts half in each direction. Columns follow `undirected_connection_key`
and `directed_connection_key`.

Parameters
----------
codes : ndarray of float64, shape (n_rows, n_codes)
    One row per line in conversation order, one column per code; values
    are used as given (counts, presence flags or any real numbers). NaN
    is not checked and spreads into the rows whose window contains it.
window_back : int, default 1
    The number of lines of the window up to and including the focal
    line; 2147483647 reaches back to the first line, 0 acts as 1.
window_forward : int, default 0
    The number of lines after the focal line (undirected mode only);
    2147483647 reaches to the last line.
binary : bool, default True
    Every positive value of the result becomes 1 (zeros, negative values
    and NaN stay).
ordered : bool, default False
    Directed connections (see above) instead of undirected ones.

Returns
-------
ndarray of float64, shape (n_rows, n_codes*(n_codes-1)//2) or (n_rows, n_codes**2)
    Row i holds the connection values of line i: undirected, or with
    ``ordered=True`` directed.

Raises
------
ValueError
    `window_back` is negative; `window_forward` is negative (undirected
    mode) or, other than 2147483647, reaches past row 2147483647; `codes`
    has more than 46341 columns (46340 when ordered).
MemoryError
    The result cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type (for example a
    nested list for `codes`, or 1 for a bool).

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> codes = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)  # codes A, B, C
>>> zu_tav.accumulate_stanza(codes)  # each line alone: A & B, A & C, B & C
array([[1., 0., 0.],
       [0., 0., 1.],
       [0., 1., 0.]])
>>> zu_tav.accumulate_stanza(codes, window_back=2, binary=False)
array([[1., 0., 0.],
       [1., 1., 2.],
       [1., 2., 1.]])
>>> zu_tav.accumulate_stanza(codes, window_back=2, ordered=True).shape
(3, 9)

Where forward lines are clipped at the end, pairs among the earlier lines
count toward the focal line: the empty last line gets a connection, and
the last of five equal lines gets 4 where the middle ones get 7 (one pair
inside the focal line, two with the line before, two with the line after,
two between those) and the first 3.

>>> zu_tav.accumulate_stanza(np.array([[1., 1.], [0., 0.]]), window_back=2,
...                          window_forward=1)
array([[1.],
       [1.]])
>>> zu_tav.accumulate_stanza(np.ones((5, 2)), window_back=2, window_forward=1,
...                          binary=False).ravel()
array([3., 7., 7., 7., 4.]))doc");

    m.def(
        "accumulate_units",
        [](const MatAnyOrder& codes, const IdsIn& conversation, const IdsIn& unit,
           std::int64_t n_units, int window_back, int window_forward, bool binary,
           bool ordered) {
            // The scope keeps the pointer to the name, not a copy, so the name must outlive it; a
            // string literal does.
            CallScope call("accumulate_units");
            // This is either a view of the caller's memory or an owned copy. A 4 x 3 array with
            // strides 1 and 4 is viewed, while a C-ordered one with strides 3 and 1 is copied, as
            // is a two-row slice of the first, whose column stride is still 4. The view is made by
            // casting away const, so the matrix must stay const here and must not outlive the
            // codes argument.
            const arma::mat lines = view_or_copy(codes);
            // Nothing is compared here: the lengths travel with the pointers so that the core can
            // refuse arrays that disagree. n_units is passed separately because the ids alone do
            // not tell the row count; a unit without lines still has its row, an empty sum.
            return from_mat_by_row(call.done(zu::accumulate_units_by_row(
                lines, {conversation.data(), conversation.shape(0)}, {unit.data(), unit.shape(0)},
                n_units, window_back, window_forward, binary, ordered)));
        },
        "codes"_a, "conversation"_a, "unit"_a, "n_units"_a, "window_back"_a = 1,
        "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
        R"doc(Stanza-window accumulation summed by unit, one conversation at a time.

Row u of the result is the sum, over the lines of unit u, of each line's
row of accumulate_stanza(codes of the line's own conversation, window_back,
window_forward, binary, ordered): windows never cross conversations, and
no per-line result is ever held. The cost per line does not depend on the
window's length. Integer-valued codes give exact sums.

Parameters
----------
codes : ndarray of float64, shape (n_lines, n_codes)
    One row per line. A Fortran-ordered (column-major) array is read in
    place; any other order is copied once.
conversation : ndarray of int64, shape (n_lines,)
    Conversation id of each line. The lines of a conversation must be
    consecutive, in their order of speech.
unit : ndarray of int64, shape (n_lines,)
    Unit id of each line, in [0, n_units). A unit may speak in several
    conversations.
n_units : int
    Number of units: the rows of the result.
window_back, window_forward, binary, ordered
    As in accumulate_stanza: the window's lines up to and including the
    focal line (2147483647 for the whole conversation so far), the lines
    after it (ignored when ordered), values above 0 counted as 1, and the
    directed layout. As there, in a conversation's last lines, where
    fewer than window_forward lines follow, pairs among the earlier lines
    of the clipped window count toward the focal line (see the example).

Returns
-------
ndarray of float64, shape (n_units, n_connections)
    choose(n_codes, 2) columns (undirected_connection_key's order) or
    n_codes**2 when ordered (directed_connection_key's order).

Raises
------
ValueError
    Lengths that disagree, a unit id outside [0, n_units), a conversation
    whose lines are not consecutive, a negative window or n_units, a
    non-finite code (naming the first bad line), too many codes.
MemoryError
    A result larger than the machine's memory.

Examples
--------
>>> import numpy as np
>>> from zu_tav import accumulate_units
>>> codes = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1], [0, 1, 1]], dtype=float)
>>> accumulate_units(codes, conversation=np.array([0, 0, 0, 1]),
...                  unit=np.array([0, 1, 0, 1]), n_units=2, window_back=2)
array([[2., 1., 1.],
       [1., 1., 2.]])

Unit 1 says nothing in the last line of its conversation, yet that line's
clipped window (one line back, one forward that does not exist) pairs
unit 0's codes A and B, which count for unit 1:

>>> accumulate_units(np.array([[1., 1.], [0., 0.]]), conversation=np.array([0, 0]),
...                  unit=np.array([0, 1]), n_units=2, window_back=2, window_forward=1)
array([[1.],
       [1.]]))doc");

    // Integer codes, column-major, as the package's tables hand them over: read in place
    // and widened a block of conversations at a time. Tried before the float64 form
    // converts them, since an exact match wins.
    bind_integer_units<std::int8_t>(m);
    // nanobind first tries the overloads without conversion, then again in registration order with
    // conversion allowed. Codes of another integer type, or in C order, match no form in the first
    // round and reach the float64 form in the second. The same happens to int8 or int32 codes when
    // another argument, such as an id array, needs converting.
    bind_integer_units<std::int32_t>(m);

    // Finds the lines behind chosen connections without building the full table of lines by
    // connections. The result size depends on the data, so it comes back as three flat arrays,
    // with offsets marking where each requested column starts.
    m.def(
        "contributing_lines",
        [](const MatAnyOrder& codes, const IdsIn& conversation, const IdsIn& columns,
           int window_back, int window_forward, bool binary, bool ordered,
           const std::optional<IdsIn>& conversations) {
            // Converting the result allocates three more buffers after the core has finished, so
            // the scope must last until the return for a failure there to name this operation.
            CallScope call("contributing_lines");
            const arma::mat lines = view_or_copy(codes);
            // Stays as constructed when conversations is None; the flag passed to the core, not
            // this value, then says that all are read.
            zu::LineIds which;
            // Borrows the array held by the optional argument, which outlives the core call, so
            // nothing is copied.
            if (conversations) which = {conversations->data(), conversations->shape(0)};
            // The flag is needed because a length of zero is ambiguous: None means every
            // conversation, whereas an empty array selects no conversation at all. The result is
            // kept in a named value because the conversion reads its per-column lists twice, first
            // for their sizes and then for their contents.
            const zu::ContributingLines found = call.done(zu::contributing_lines(
                lines, {conversation.data(), conversation.shape(0)},
                {columns.data(), columns.shape(0)}, window_back, window_forward, binary,
                ordered, !conversations.has_value(), which));
            // Joins the per-column lists end to end and copies them, so the core's result can be
            // dropped on return. Columns with 2, 0 and 3 lines found give the offsets 0, 2, 2, 5:
            // a column without lines has two equal neighbouring offsets, and the last offset is
            // the total. Line and value are filled at the same positions, so entry k of one
            // belongs to entry k of the other.
            return contributing_lines_to_tuple(found);
        },
        "codes"_a, "conversation"_a, "columns"_a, "window_back"_a = 1, "window_forward"_a = 0,
        "binary"_a = true, "ordered"_a = false, "conversations"_a = nb::none(),
        R"doc(The lines with a positive value in chosen connections, all conversations in one pass.

Line i's value in connection c is row i (counted from its conversation's
first line) and column c of accumulate_stanza(codes of the line's own
conversation, window_back, window_forward, binary, ordered): windows never
cross conversations, and each value is the same number that call gives,
running sums being exact or compensated as it chooses them for that
conversation. Only the positive values of the chosen columns are kept, so
a corpus is read once instead of once per conversation, and no per-line
row of every connection is ever held.

Parameters
----------
codes : ndarray of float64, shape (n_lines, n_codes)
    One row per line. A Fortran-ordered (column-major) array is read in
    place; any other order is copied once. Every value must be finite.
conversation : ndarray of int64, shape (n_lines,)
    Conversation id of each line: a conversation starts where the id
    changes, and its lines must be consecutive, in their order of speech.
columns : ndarray of int64, shape (n_columns,)
    The connections to read, as columns of accumulate_stanza's layout
    (undirected_connection_key's order, or directed_connection_key's when
    ordered), each in [0, n_connections); repeats are allowed.
window_back, window_forward, binary, ordered
    As in accumulate_stanza. With binary every positive value is 1.
conversations : ndarray of int64, shape (n_read,), optional
    Only these conversations are read, by their place among the
    conversations (0 for the first lines' one), each at most once, in
    the order given: a search that visits conversations in turn reads a
    batch at a time. None (default) reads them all.

Returns
-------
offset : ndarray of int64, shape (n_columns + 1,)
    The lines of ``columns[q]`` are ``line[offset[q]:offset[q + 1]]``.
line : ndarray of int64, shape (n_found,)
    For each column in turn, its lines with a positive value, in line order
    (conversations in the order read).
value : ndarray of float64, shape (n_found,)
    Their values.

Raises
------
ValueError
    Lengths that disagree, a conversation whose lines are not consecutive,
    a column outside the layout, a conversation listed twice or outside
    those of the lines, a negative window or one reaching past
    row 2147483647, a non-finite code (naming the first bad line), too
    many codes.
MemoryError
    A result larger than the machine's memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> from zu_tav.kernels import contributing_lines
>>> codes = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1], [0, 1, 1]], dtype=float)
>>> offset, line, value = contributing_lines(
...     codes, conversation=np.array([0, 0, 0, 1]), columns=np.array([0, 2]),
...     window_back=2, binary=False)  # A & B, then B & C
>>> offset.tolist(), line.tolist(), value.tolist()
([0, 3, 6], [0, 1, 2, 1, 2, 3], [1.0, 1.0, 1.0, 2.0, 1.0, 1.0])

The last line starts a conversation of its own, so its window does not
reach back to line 2: alone, it pairs only its own B and C.)doc");

    // The window extent that reaches the first (back) or the last (forward) line of a
    // conversation, so that the Python layer does not repeat the number.
    m.attr("WHOLE_CONVERSATION") = zu::whole_conversation;
}

}  // namespace zu::bind
