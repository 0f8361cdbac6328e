/*
 * Wraps SQLite connections, prepared statements and transactions in objects that release them on
 * destruction, and turns failures to open, prepare or execute into SqliteError. A Statement or
 * Transaction works on the Database it was given and must be gone before that is closed. A
 * statement is bound, then stepped; reaching the end resets it, so it can be bound and run again.
 */
#include "events/sqlite_db.h"

namespace events {

Database::Database(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It is closed here because
        // the destructor does not run for an object whose constructor throws.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw SqliteError(path + ": " + message);
    }
    // Another connection's write lock is waited for briefly instead of failing at once.
    sqlite3_busy_timeout(db_, 2000);
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before the buffer that SQLite allocated for it is freed.
        const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw SqliteError(message);
    }
}

std::int64_t Database::integer(const std::string& sql) {
    Statement s(*this, sql);
    return s.step() ? s.column_integer(0) : 0;
}

std::string Database::text(const std::string& sql) {
    Statement s(*this, sql);
    return s.step() ? s.column_text(0) : std::string();
}

Statement::Statement(Database& db, const std::string& sql) : db_(db.handle()) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        throw SqliteError(sqlite3_errmsg(db_));
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not outlive the
    // call. Indexes start at 1.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
        // The message is taken before the reset, while it still describes this failure.
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        throw SqliteError(message);
    }
    sqlite3_reset(stmt_);
    return false;
}

void Statement::run() {
    while (step()) {}
}

std::string Statement::column_text(int index) const {
    const auto* p = sqlite3_column_text(stmt_, index);
    // The byte count keeps text with embedded zeros whole. It is asked for after the text, whose
    // conversion can change it; NULL gives an empty string.
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, index))
                        : std::string();
}

std::int64_t Statement::column_integer(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not midway through the changes.
    db_.exec("BEGIN IMMEDIATE");
}

// Undoes the work when commit() was not reached or threw. The error is swallowed because a
// destructor that throws during unwinding would end the program.
Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const SqliteError&) {
            // Nothing more to undo: SQLite rolls back by itself on most errors.
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeded, so a failed commit is still rolled back.
    done_ = true;
}

}  // namespace events
