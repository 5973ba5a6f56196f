// The resource table of the plug-ins: objects that a plug-in command hands to the page by id
// (the update the updater's check found), kept until the page closes them
// (plugin:resources|close {rid}) or the process ends.
#pragma once

#include <cstdint>
#include <memory>

namespace vantrel::resources {

struct Resource {
    virtual ~Resource() = default;
};

// Keeps `resource` and answers its id (never 0, never reused in this process).
uint32_t add(std::shared_ptr<Resource> resource);

// The resource of `rid` as a T, or nothing when there is none or it is not a T.
std::shared_ptr<Resource> find(uint32_t rid);
template <class T>
std::shared_ptr<T> find_as(uint32_t rid) {
    return std::dynamic_pointer_cast<T>(find(rid));
}

// Forgets the resource; false when there was none.
bool close(uint32_t rid);

// plugin:resources|close {rid} → null; an unknown id: "ressource {} inconnue".
void register_resources_plugin();

}  // namespace vantrel::resources
