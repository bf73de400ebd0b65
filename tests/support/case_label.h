#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kv::test {

// Names a parameterised case after its `label` field, so that ctest lists
// "Suite/Case.Test/Plain" rather than a dump of the parameter's bytes.
struct ByLabel {
    template <typename T> std::string operator()(const testing::TestParamInfo<T>& param) const {
        return param.param.label;
    }
};

} // namespace kv::test
