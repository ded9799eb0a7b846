#pragma once
// The shapes that the final report and the live round ask the model for, checked before anything
// of an answer is used: an answer of another shape is a failed call, never an empty result. A
// member given as null counts as missing. Pure functions, safe from any thread.
#include <optional>
#include <string>

#include "zc_core/json/parse.hpp"

namespace zc_insight::detail {

// What is off in the answer to a report call, named by its place and kind ("the answer is an
// array", "sections[1].bullets is a string"); none when the answer is an object whose optional
// "title" and "summary" are texts and whose optional "sections" is a list of objects, each with an
// optional text "heading" and an optional list of objects "bullets".
std::optional<std::string> report_shape_problem(const zc_core::json::Value& answer);

// The same for a live round: an object with a list of objects "ops" and, optionally, a list of
// objects "alerts".
std::optional<std::string> round_shape_problem(const zc_core::json::Value& answer);

}  // namespace zc_insight::detail
