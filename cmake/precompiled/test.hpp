// What every test program includes on top of its library's headers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
