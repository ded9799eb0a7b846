#pragma once
#include "zc_core/config/text.hpp"
