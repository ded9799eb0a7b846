#pragma once
// Everything for reading and writing the system's JSON records.
#include "zc_core/json/codec.hpp"
#include "zc_core/json/error.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"
