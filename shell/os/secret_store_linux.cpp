// The Secret Service through libsecret, loaded at run time: the programs start where it is missing.
// The header gives the types only. libsecret's sync calls wait on D-Bus without a bound of ours
// (an unlock prompt waits for the user), so each runs on a worker the caller waits for until a
// deadline, then cancels.
#include "shell/os/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/os/library.h"

namespace vesk::os {

namespace {

// GLib, GObject and GIO come with libsecret: a symbol lookup in its handle searches them too.
#define VESK_SECRET_FUNCS(X)                                                                        \
  X(secret_password_storev_sync) X(secret_password_lookupv_sync) X(secret_password_clearv_sync)    \
  X(secret_password_free) X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref)         \
  X(g_str_hash) X(g_str_equal) X(g_error_free) X(g_object_unref) X(g_cancellable_new)              \
  X(g_cancellable_cancel) X(g_bus_get_sync) X(g_dbus_connection_set_exit_on_close)                 \
  X(g_dbus_error_quark) X(g_io_error_quark)

struct SecretApi {
#define VESK_SECRET_DECLARE(name) decltype(&::name) name = nullptr;
  VESK_SECRET_FUNCS(VESK_SECRET_DECLARE)
#undef VESK_SECRET_DECLARE
};

Result<const SecretApi*> bindSecretApi() {
  auto opened = openLibrary({"libsecret-1.so.0"});
  if (!opened) return failure("libsecret is not installed: " + opened.error().text);
  static SecretApi api;
  const LoadedLibrary lib = *opened;
#define VESK_SECRET_BIND(name) \
  if (auto bound = bindSymbol(lib, #name, api.name); !bound) return failure("libsecret is unusable: " + bound.error().text);
  VESK_SECRET_FUNCS(VESK_SECRET_BIND)
#undef VESK_SECRET_BIND
  return &api;
}

// Bound once: a library missing at the first call stays missing for the process.
const Result<const SecretApi*>& secretApi() {
  static const Result<const SecretApi*> bound = bindSecretApi();
  return bound;
}

// The program's own schema: its items carry the key and the program's name, and libsecret adds
// the schema's name, so no other program's item matches a look-up.
const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema made{};
    made.name = "org.vesk.Shell.Password";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return s;
}

constexpr const char* kApplication = "vesk-shell";

// A failure's text: a bus or a service that is not there reads differently from a service that
// answered with an error of its own.
std::string describe(const SecretApi& api, const GError* error) {
  const std::string message = error && error->message ? error->message : "unknown failure";
  if (!error) return "the secret service failed: " + message;
  const bool unanswered = error->domain == api.g_dbus_error_quark() ||
                          (error->domain == api.g_io_error_quark() && error->code != G_IO_ERROR_DBUS_ERROR);
  return (unanswered ? "no secret service answered: " : "the secret service failed: ") + message;
}

// GIO's shared session-bus connection, the one libsecret uses: by default it ends the process
// when the bus goes away, which must not happen to a program for the sake of its secret store.
// Held for the process's life, so that GIO never makes another one with that default. (A closed
// one stays the shared one while libsecret holds it: the store then fails until the next start.)
std::mutex busMu;
GDBusConnection* heldBus = nullptr;

Status holdSessionBus(const SecretApi& api, GCancellable* cancellable) {
  std::lock_guard<std::mutex> lock(busMu);
  if (heldBus) return {};
  GError* error = nullptr;
  GDBusConnection* bus = api.g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (!bus) {
    std::string why = describe(api, error);
    if (error) api.g_error_free(error);
    return failure(std::move(why));
  }
  api.g_dbus_connection_set_exit_on_close(bus, FALSE);
  heldBus = bus;
  return {};
}

using Outcome = Result<std::optional<std::string>>;
using Operation = std::function<Outcome(const SecretApi&, GHashTable* attributes, GCancellable*)>;

// One call, shared by the caller and its worker: a caller that gives up leaves it to the worker.
struct SecretCall {
  const SecretApi* api = nullptr;
  GCancellable* cancellable = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outcome outcome = failure(std::string());

  ~SecretCall() {
    if (cancellable) api->g_object_unref(cancellable);
  }
};

void runOnWorker(const std::shared_ptr<SecretCall>& call, const std::string& key, const Operation& op) {
  const SecretApi& api = *call->api;
  Outcome outcome = failure(std::string());
  if (auto bus = holdSessionBus(api, call->cancellable); !bus) {
    outcome = failure(bus.error());
  } else {
    GHashTable* attributes = api.g_hash_table_new(api.g_str_hash, api.g_str_equal);
    api.g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
    api.g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(kApplication));
    outcome = op(api, attributes, call->cancellable);
    api.g_hash_table_unref(attributes);
  }
  {
    std::lock_guard<std::mutex> lock(call->mu);
    call->outcome = std::move(outcome);
    call->done = true;
  }
  call->cv.notify_all();
}

// One call at a time; a worker still busy after its caller gave up keeps later calls out, so a
// store that never answers holds one thread, not one per call.
std::timed_mutex turn;
std::weak_ptr<SecretCall> previous;  // weak: a finished call's answer is not kept

std::string timeoutText() {
  return "no secret service answered within " + std::to_string(kSecretStoreBound.count() / 1000) + " s";
}

Outcome runBounded(const std::string& key, Operation op) {
  if (key.empty()) return failure("the secret's key is empty");
  const auto deadline = std::chrono::steady_clock::now() + kSecretStoreBound;
  const auto& api = secretApi();
  if (!api) return failure(api.error());

  std::unique_lock<std::timed_mutex> mine(turn, std::defer_lock);
  if (!mine.try_lock_until(deadline)) return failure(timeoutText());
  if (auto earlier = previous.lock()) {
    std::unique_lock<std::mutex> lock(earlier->mu);
    if (!earlier->cv.wait_until(lock, deadline, [&] { return earlier->done; }))
      return failure("no secret service answered: an earlier call is still waiting for it");
  }

  auto call = std::make_shared<SecretCall>();
  call->api = *api;
  call->cancellable = (*api)->g_cancellable_new();
  try {
    std::thread(runOnWorker, call, key, std::move(op)).detach();
  } catch (const std::system_error& e) {
    return failure(std::string("cannot start the secret store's worker: ") + e.what());
  }
  previous = call;

  std::unique_lock<std::mutex> lock(call->mu);
  if (call->cv.wait_until(lock, deadline, [&] { return call->done; })) return call->outcome;
  lock.unlock();
  // Cancelling ends the worker's D-Bus wait (or its prompt); the answer it then gives is dropped.
  (*api)->g_cancellable_cancel(call->cancellable);
  return failure(timeoutText());
}

Status statusOf(Outcome outcome) {
  if (!outcome) return failure(outcome.error());
  return {};
}

}  // namespace

Status storeSecret(const std::string& key, const std::string& label, const std::string& secret) {
  if (!isStorableSecretText(secret)) return failure("the secret is not UTF-8 text without zero bytes");
  if (!isStorableSecretText(label)) return failure("the secret's label is not UTF-8 text without zero bytes");
  return statusOf(runBounded(key, [label, secret](const SecretApi& api, GHashTable* attributes,
                                                   GCancellable* cancellable) -> Outcome {
    GError* error = nullptr;
    const gboolean stored = api.secret_password_storev_sync(&schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                            label.c_str(), secret.c_str(), cancellable, &error);
    if (stored) return std::optional<std::string>();
    std::string why = describe(api, error);
    if (error) api.g_error_free(error);
    return failure(std::move(why));
  }));
}

Result<std::optional<std::string>> loadSecret(const std::string& key) {
  return runBounded(key, [](const SecretApi& api, GHashTable* attributes, GCancellable* cancellable) -> Outcome {
    GError* error = nullptr;
    gchar* found = api.secret_password_lookupv_sync(&schema(), attributes, cancellable, &error);
    if (error) {
      std::string why = describe(api, error);
      api.g_error_free(error);
      if (found) api.secret_password_free(found);
      return failure(std::move(why));
    }
    if (!found) return std::optional<std::string>();
    std::string secret(found);
    api.secret_password_free(found);  // wipes the service's copy
    return std::optional<std::string>(std::move(secret));
  });
}

Status removeSecret(const std::string& key) {
  return statusOf(runBounded(key, [](const SecretApi& api, GHashTable* attributes, GCancellable* cancellable) -> Outcome {
    GError* error = nullptr;
    // FALSE without an error: nothing was stored under the key, which is what was asked for.
    if (api.secret_password_clearv_sync(&schema(), attributes, cancellable, &error) || !error)
      return std::optional<std::string>();
    std::string why = describe(api, error);
    api.g_error_free(error);
    return failure(std::move(why));
  }));
}

}  // namespace vesk::os
