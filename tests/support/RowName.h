#pragma once

#include <string>
#include <tuple>

#include <gtest/gtest.h>

// The name function for a table of cases: each row carries a `name` (ASCII letters and digits), and
//   INSTANTIATE_TEST_SUITE_P(Cases, SomeTest, testing::ValuesIn(kCases), RowName());
// names every test after its row, so --gtest_filter=*RowsName* picks it. Over testing::Combine the
// rows' names are joined in order.
struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return nameOf(info.param);
    }

private:
    template <typename Row>
    static std::string nameOf(const Row& row) {
        return std::string(row.name);
    }
    template <typename... Rows>
    static std::string nameOf(const std::tuple<Rows...>& rows) {
        return std::apply([](const Rows&... each) { return (std::string() + ... + nameOf(each)); }, rows);
    }
};
