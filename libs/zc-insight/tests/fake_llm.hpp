#pragma once
// The scripted chat model now lives with the shared test support.
#include "zc_test/fake_llm.hpp"
