// Plain records shared by the core library and its callers.
#pragma once

#include <armadillo>
#include <cstdint>
#include <string>
#include <vector>

namespace zu {

// The column layout of a matrix of connection values: column k connects code
// from_[k] and code to[k]; from_[k] == to[k] marks a self-connection.
struct ConnectionKey {
    arma::uvec from_;
    arma::uvec to;
};

// Least-squares node positions and what they were fitted from.
struct NodePositions {
    arma::mat nodes;      // n_codes x num_dims
    arma::mat centroids;  // n_units x num_dims
    arma::mat weights;    // n_units x n_codes
    arma::mat points;     // copy of the input points
};

// Node positions fitted to units held one per column (a C-order units x values table
// read in place), and their centroids in the same layout.
struct UnitNodeFit {
    arma::mat nodes;      // n_codes x num_dims
    arma::mat centroids;  // num_dims x n_units: column i is unit i's centroid
};

// Nodes after the unit-circle move, with the centroids recomputed for them.
struct MovedNodes {
    arma::mat nodes;
    arma::mat centroids;
};

// The result of every rotation: p axes as columns, one variance and one label each.
struct RotationResult {
    arma::mat rotation;
    arma::vec eigenvalues;
    std::vector<std::string> column_names;
};

// One contrast of the means rotation: rows of the first and of the second group.
struct GroupPair {
    arma::uvec a;
    arma::uvec b;
};

// Arguments of the generalized means rotation.
struct GeneralizedMeansParams {
    arma::mat x_model;
    arma::vec x_target;
    arma::uvec x1_cols;
    bool x_categorical = false;
    std::int64_t x_n_groups = 0;
    arma::uvec x_subset;
    bool has_y = false;
    arma::mat y_model;
    arma::vec y_target;
    arma::uvec y1_cols;
    bool y_categorical = false;
    std::int64_t y_n_groups = 0;
    std::int32_t n_lambda = 50;
    std::int32_t k_folds = 5;
    double lasso_eps = 0.01;
};

// Result of the conversation-window analysis, one entry per lag 0 ... L.
struct WindowResult {
    std::int32_t window_size = 1;
    std::int32_t peak_lag = 0;
    arma::vec lag;
    arma::vec frob;
    arma::vec frob_sq_unbiased;
    arma::vec frob_unbiased_signed;
    arma::vec total_weight;
};

}  // namespace zu
