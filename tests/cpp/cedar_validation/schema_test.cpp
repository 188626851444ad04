#include <gtest/gtest.h>

#include "cedar/schema/schema.hpp"

using namespace cedar::schema;

TEST(Schema, Placeholder) { EXPECT_NO_THROW(parse_schema("entity A;")); }
