// Secret Service items through libsecret's password functions. Secrets travel in SecretValue
// buffers, which libsecret keeps in non-pageable memory and clears when released.

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Secrets/SecretItemBackend.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

namespace {

// The schemas are function-local statics because libsecret is handed bare pointers to them: each
// is built once, on the first call, and lives until the process exits. The value-initialised
// struct leaves the unused attribute entries null, and libsecret stops at the first null name.
const SecretSchema* schemaFor(SecretItemFamily family) {
    static const SecretSchema protectedSchema = [] {
        SecretSchema schema{};
        schema.name = "com.qemtor.harrowmet.ProtectedSecret";
        // Without flags libsecret matches the schema name as well as the attributes, which keeps
        // the two families apart even when service and account are equal.
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    static const SecretSchema loginSchema = [] {
        SecretSchema schema{};
        schema.name = "com.qemtor.harrowmet.LoginSecret";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return family == SecretItemFamily::protectedItems ? &protectedSchema : &loginSchema;
}

/// The query's attributes; the table borrows the query's texts.
struct Attributes {
    GHashTable* table;

    // The table has no free functions, so it owns neither keys nor values: the query must outlive
    // this object and stay unchanged meanwhile. When the query names no account the attribute is
    // left out, and the table then matches every account of the service.
    explicit Attributes(const SecretItemQuery& query) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        if (query.family == SecretItemFamily::protectedItems) {
            g_hash_table_insert(table, const_cast<char*>("accessGroup"), const_cast<char*>(query.accessGroup.c_str()));
        }
        if (query.account) {
            g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(query.account->c_str()));
        }
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

/// Cancels the call it is handed to when it runs past its time (an unanswered unlock prompt).
class CallDeadline {
public:
    // The watcher starts in the body, once the mutex, the condition variable and the flags it uses
    // are constructed. wait_for returns the predicate's value, so false means done_ was still
    // unset when the time ran out, and only then is the call cancelled.
    explicit CallDeadline(int timeoutMilliseconds) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, timeoutMilliseconds] {
            std::unique_lock lock(mutex_);
            if (!finished_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [this] { return done_; })) {
                // Set before the cancel and under the mutex, so that once the cancelled call has
                // returned, statusOf finds fired() already true.
                fired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    // done_ changes under the mutex so the watcher cannot miss it between testing the predicate
    // and going to sleep. The lock is released before the join, because the watcher needs it to
    // wake. The join precedes the unref, because the watcher may still be cancelling through
    // cancellable_.
    ~CallDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    bool fired_ = false;
    std::thread watcher_;
};

// Maps a libsecret, GLib or D-Bus error to a SecretsStatus, with internalComponent for what no
// branch recognises. It frees the error, so callers must not touch it afterwards, and it needs the
// call's own deadline to tell a timeout from another cancellation.
std::int32_t statusOf(GError* error, CallDeadline& deadline) {
    std::int32_t status = SecretsStatus::internalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: status = SecretsStatus::interactionNotAllowed; break;
            case SECRET_ERROR_NO_SUCH_OBJECT: status = SecretsStatus::itemNotFound; break;
            case SECRET_ERROR_ALREADY_EXISTS: status = SecretsStatus::duplicateItem; break;
            default: break;
        }
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // Both cases arrive as the same GLib error; only fired() shows whether the watcher ended
        // the call.
        status = deadline.fired() ? SecretsStatus::timedOut : SecretsStatus::interactionNotAllowed;
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        // These timeout codes belong to the same two domains as the next branch, so they have to
        // be tested before it.
        status = SecretsStatus::timedOut;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        // No bus, no Secret Service on it, or a bus that cannot be reached.
        status = SecretsStatus::notAvailable;
    }
    // The message names no secret (libsecret never puts one in an error).
    Log::storage().debug([&] {
        return "Secret Service call failed (status " + std::to_string(status) + "): " +
               std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + " " +
               std::string(error->message ? error->message : "");
    });
    g_error_free(error);
    return status;
}

// Holds nothing but the timeout; attributes and deadline are built afresh for every libsecret
// call. update and add make two such calls, a search and then a store, so either can take about
// twice the timeout, and another writer can get in between the two.
class SecretServiceBackend final : public SecretItemBackend {
public:
    explicit SecretServiceBackend(int timeoutMilliseconds) : timeoutMilliseconds_(timeoutMilliseconds) {}

    std::int32_t copyData(const SecretItemQuery& query, std::optional<std::string>& data) override {
        data.reset();
        const Attributes attributes(query);
        CallDeadline deadline(timeoutMilliseconds_);
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookupv_binary_sync(schemaFor(query.family), attributes.table, deadline.cancellable(), &error);
        if (error) {
            if (value) secret_value_unref(value);
            return statusOf(error, deadline);
        }
        // libsecret reports a missing item as a null value without an error.
        if (!value) return SecretsStatus::itemNotFound;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The explicit length keeps zero bytes inside the secret, and an empty secret becomes an
        // empty string, not none. The copy has to be made before the unref, since the bytes belong
        // to the value.
        if (bytes) data.emplace(bytes, length);
        secret_value_unref(value);
        return SecretsStatus::success;
    }

    std::int32_t update(const SecretItemQuery& query, std::string_view data) override {
        // libsecret's store creates an item when none matches, so this search is what keeps update
        // from adding one.
        const std::int32_t found = exists(query);
        if (found != SecretsStatus::success) return found;
        return store(query, data);
    }

    std::int32_t add(const SecretItemQuery& query, std::string_view data) override {
        const std::int32_t found = exists(query);
        // A store would silently replace an existing item with the same attributes, so the
        // duplicate has to be found beforehand. A failed search, such as a timeout, is passed on
        // and nothing is written.
        if (found == SecretsStatus::success) return SecretsStatus::duplicateItem;
        if (found != SecretsStatus::itemNotFound) return found;
        return store(query, data);
    }

    std::int32_t remove(const SecretItemQuery& query) override {
        const Attributes attributes(query);
        CallDeadline deadline(timeoutMilliseconds_);
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clearv_sync(schemaFor(query.family), attributes.table, deadline.cancellable(), &error);
        if (error) return statusOf(error, deadline);
        // FALSE without an error means nothing matched; writeSecret accepts the resulting
        // itemNotFound as a finished removal.
        return removed ? SecretsStatus::success : SecretsStatus::itemNotFound;
    }

    std::int32_t copyAccounts(const SecretItemQuery& query, std::optional<std::vector<std::string>>& accounts) override {
        accounts.reset();
        std::vector<std::string> names;
        const std::int32_t status = search(query, &names);
        // Handed over only on success, so after a failure the caller's list stays unset.
        if (status == SecretsStatus::success) accounts = std::move(names);
        return status;
    }

private:
    /// success when at least one item matches, itemNotFound when none does.
    std::int32_t exists(const SecretItemQuery& query) { return search(query, nullptr); }

    std::int32_t search(const SecretItemQuery& query, std::vector<std::string>* accountNames) {
        const Attributes attributes(query);
        CallDeadline deadline(timeoutMilliseconds_);
        GError* error = nullptr;
        // Attributes only: locked items are listed too, and no secret is loaded.
        GList* items = secret_password_searchv_sync(schemaFor(query.family), attributes.table, SECRET_SEARCH_ALL,
                                                    deadline.cancellable(), &error);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return statusOf(error, deadline);
        }
        if (!items) return SecretsStatus::itemNotFound;
        // Null when called through exists, which needs only the status.
        if (accountNames) {
            for (GList* item = items; item; item = item->next) {
                // The returned table is a reference this loop owns, so each name is copied out
                // before the unref. An item without an account attribute is left out of the list.
                GHashTable* itemAttributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
                if (!itemAttributes) continue;
                if (const auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"))) {
                    accountNames->emplace_back(account);
                }
                g_hash_table_unref(itemAttributes);
            }
        }
        g_list_free_full(items, g_object_unref);
        return SecretsStatus::success;
    }

    std::int32_t store(const SecretItemQuery& query, std::string_view data) {
        const Attributes attributes(query);
        // The label is stored beside the item as readable text, so it carries the account and
        // never the secret: account "abc" gives "Harrowmet: abc".
        const std::string label = "Harrowmet: " + query.account.value_or(std::string());
        // The value copies the secret into libsecret's non-pageable memory.
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        CallDeadline deadline(timeoutMilliseconds_);
        GError* error = nullptr;
        const gboolean stored =
            secret_password_storev_binary_sync(schemaFor(query.family), attributes.table, SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), value, deadline.cancellable(), &error);
        // Released before the error check, so both outcomes drop this reference to the secret.
        secret_value_unref(value);
        if (error) return statusOf(error, deadline);
        return stored ? SecretsStatus::success : SecretsStatus::internalComponent;
    }

    int timeoutMilliseconds_;
};

}  // namespace

std::shared_ptr<SecretItemBackend> makeSecretServiceBackend(int timeoutMilliseconds) {
    return std::make_shared<SecretServiceBackend>(timeoutMilliseconds);
}

}  // namespace harrowmet
