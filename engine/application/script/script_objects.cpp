/*
 * Keeps the application and the package allocator in two process-wide pointers and checks Lua
 * userdata against that application's current lists. The window and package checks are passed as
 * callbacks when their kinds are registered, while script_viewport searches the worlds itself.
 */
#include "application/script/script_objects.h"

#include "application/application.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"
#include "world/world.h"

namespace korvalin {

namespace {

Application* registered_application = nullptr;
Allocator* registered_package_allocator = nullptr;

// Compares addresses and never reads through object, so the pointer of a destroyed object can be
// tested. A null list holds nothing.
template <class T> bool listed(const Array<T*>* list, const void* object) {
    if (list) {
        for (const T* item : *list) {
            if (item == object)
                return true;
        }
    }
    return false;
}

bool window_is_live(const void* object, const void*) {
    return registered_application && listed(&registered_application->windows(), object);
}

bool package_is_live(const void* object, const void*) {
    return registered_application && listed(registered_application->services().packages, object);
}

} // namespace

void set_script_application(Application* application, Allocator* package_allocator) {
    registered_application = application;
    registered_package_allocator = package_allocator;
}

// Needs a non-null application set beforehand; the liveness checks above answer false without one.
Application& script_application() {
    return *registered_application;
}

Allocator& script_package_allocator() {
    return *registered_package_allocator;
}

void register_script_object_kinds(LuaEnvironment& environment) {
    register_script_object_kind(environment, script_object_kind::window, window_is_live, nullptr);
    register_script_object_kind(environment, script_object_kind::resource_package, package_is_live,
                                nullptr);
}

Viewport* script_viewport(lua_State* L, i32 index, World** owner) {
    void* pointer = script_handle_record(L, index, script_type_tag::viewport);
    if (!registered_application || !pointer)
        return nullptr;
    // owner is written only on a match, so it keeps its old value when null is returned.
    for (World* world : registered_application->worlds()) {
        for (Viewport* viewport : world->viewport_list()) {
            if (viewport == pointer) {
                if (owner)
                    *owner = world;
                return viewport;
            }
        }
    }
    return nullptr;
}

} // namespace korvalin
