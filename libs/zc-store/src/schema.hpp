#pragma once
// The file format of zc.db: creating what is missing and upgrading older files in place.
namespace zc_store {
class Connection;
}

namespace zc_store::schema {

// Runs the three creation batches (recordings and transcripts, context, voices); each statement
// creates its object only when missing.
void create(Connection& conn);
// Adds the columns an older file lacks, with their one-time data copies, in one immediate
// transaction.
void upgrade(Connection& conn);
// The connection's temporary objects and the extra lookup indexes; run after upgrade().
void finish(Connection& conn);

}  // namespace zc_store::schema
