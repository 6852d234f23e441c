// korvex's side of the raster layer: each raster function loads the module
// that holds the raster layer on its first call and forwards to it.  Until
// then the few calls a run without rasters makes (deferred commits,
// pending names) are kept here, so such a run never loads it.
#include <atomic>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"
#include "raster/raster_api.h"

namespace {

// Set once, under the mutex; read without it once set.
std::mutex load_mutex;
std::atomic<const RasterApi*> loaded{nullptr};
int commits_deferred = 0;
void* module_handle = nullptr;

// The directory of the running program.
std::string program_dir()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Beside the program in a build tree, or in the installed library directory.
const RasterApi* load()
{
    const std::string dir = program_dir();
    const std::string paths[] = {dir + "/korvex-raster.so",
                                 dir + "/" KORVEX_RASTER_MODULE_DIR "/korvex-raster.so"};
    for (const std::string& path : paths) {
        if (access(path.c_str(), F_OK) != 0) continue;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* e = dlerror();
            host_fatal(host_tr("Cannot load the raster layer <%s>: %s"), path.c_str(), e ? e : "");
        }
        auto entry = reinterpret_cast<const RasterApi* (*)()>(dlsym(handle, "korvex_raster_api"));
        const RasterApi* api = entry ? entry() : nullptr;
        if (api == nullptr || api->size != sizeof(RasterApi) ||
            std::string(api->version) != host_version())
            host_fatal(host_tr("The raster layer <%s> does not belong to this korvex (%s); "
                               "reinstall korvex"),
                       path.c_str(), host_version());
        module_handle = handle;
        api->host_internal_gdal_init();
        api->host_defer_commits(commits_deferred);
        return api;
    }
    host_fatal(host_tr("Cannot find korvex's raster layer (korvex-raster.so) in <%s> or <%s/%s>; "
                       "reinstall korvex"),
               dir.c_str(), dir.c_str(), KORVEX_RASTER_MODULE_DIR);
}

const RasterApi& api()
{
    if (const RasterApi* a = loaded.load(std::memory_order_acquire)) return *a;
    std::lock_guard<std::mutex> lock(load_mutex);
    const RasterApi* a = loaded.load(std::memory_order_relaxed);
    if (a == nullptr) {
        a = load();
        loaded.store(a, std::memory_order_release);
    }
    return *a;
}

// The layer if it is loaded, else null.
const RasterApi* current()
{
    return loaded.load(std::memory_order_acquire);
}

}  // namespace

void* raster_module_symbol(const char* symbol)
{
    api();
    return dlsym(module_handle, symbol);
}

// Calls a run without rasters makes: kept until the layer is there.
void host_defer_commits(int on)
{
    {
        std::lock_guard<std::mutex> lock(load_mutex);
        if (loaded.load(std::memory_order_relaxed) == nullptr) {
            commits_deferred = on;
            return;
        }
    }
    api().host_defer_commits(on);
}

// Without the layer there is no raster to commit.
std::string host_pending_path(const char* name)
{
    const RasterApi* a = current();
    return a ? a->host_pending_path(name) : std::string();
}

int host_commit_outputs()
{
    const RasterApi* a = current();
    return a ? a->host_commit_outputs() : 0;
}

// Every other call loads the layer.
#define KORVEX_RASTER_FORWARD(ret, name, params, args) \
    ret name params                                    \
    {                                                  \
        return api().name args;                        \
    }
KORVEX_RASTER_LOADING(KORVEX_RASTER_FORWARD)
#undef KORVEX_RASTER_FORWARD
