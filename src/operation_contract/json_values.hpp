// JSON values compared as the receipted writers compare what a caller saw with what is
// stored: an integer never equals a number written with a fraction or an exponent (5 is not
// 5.0), objects compare member by member whatever their order, arrays element by element.
#pragma once

#include <nlohmann/json.hpp>

namespace vantrel::operation_contract {

bool same_json(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vantrel::operation_contract
