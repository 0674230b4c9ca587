// Module images: the last unload really unmaps, so a reload starts from fresh globals.
#include "kernel/image.h"

#include <dlfcn.h>
#include <link.h>

#include <string>

#include "standin/machine.h"

namespace standin {

void *HostSymbol(void *image, const char *name)
{
    void *p = dlsym(image, name);
    if (!p) {
        // Read twice: the second read gives the record back.
        dlerror();
        dlerror();
    }
    return p;
}

void CloseModuleImage(void *image, const char *what)
{
    std::string path;
    struct link_map *lm = nullptr;
    if (dlinfo(image, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name) path = lm->l_name;
    dlclose(image);
    if (path.empty()) return;
    void *still = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!still) return;
    dlclose(still);
    Fatal("%s (%s) stays loaded after its last unload, so a new load would see its old globals: the host "
          "loader pins it (an exported STB_GNU_UNIQUE symbol: build it with hidden visibility and "
          "-fno-gnu-unique; or a nodelete image)", what, path.c_str());
}

}  // namespace standin
