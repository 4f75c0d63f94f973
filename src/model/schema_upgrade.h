#pragma once

#include "model/database.h"

namespace vexilo::db {

// Brings a database made by an older client up to the current schema: the columns and
// indexes added since are created where they are missing. Each addition is idempotent; the
// template made from data/schema.sql already has them all. Throws DbError.
void UpgradeSchema(Connection& connection);

}  // namespace vexilo::db
