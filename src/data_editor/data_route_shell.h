#pragma once
// What the data management screen reads of the live home screen: whether there is one, whether
// the application is online, whether a new sign-in is needed, and whether the signed-in user is
// a system administrator. The home screen sets these functions when it starts; without them the
// screen counts as having no home screen (offline, no administrator).
#include <functional>

namespace gridlark {

struct HomeScreenFlags {
    std::function<bool()> present;
    std::function<bool()> onlineMode;
    std::function<bool()> signinRequired;
    std::function<bool()> isAdmin;

    bool isPresent() const { return present && present(); }
    bool isOnline() const { return onlineMode && onlineMode(); }
    bool needsSignin() const { return signinRequired && signinRequired(); }
    bool admin() const { return isPresent() && isAdmin && isAdmin(); }
};

HomeScreenFlags& homeScreenFlags();

}  // namespace gridlark
