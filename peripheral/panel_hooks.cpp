// The record of routines from above this folder (see panel_hooks.h). Set
// once before the panel's threads start and read by them; an atomic pointer,
// so a test that swaps it between its own threads is well defined.
#include "peripheral/panel_hooks.h"

#include <atomic>

namespace {

const MAIN_PANEL_HOOKS_S s_stNone{};
std::atomic<const MAIN_PANEL_HOOKS_S*> s_pstHooks{&s_stNone};

} // namespace

void MAIN_Panel_SetHooks(const MAIN_PANEL_HOOKS_S* pstHooks)
{
    s_pstHooks.store(pstHooks != nullptr ? pstHooks : &s_stNone);
}

const MAIN_PANEL_HOOKS_S& MAIN_Panel_Hooks(void)
{
    return *s_pstHooks.load();
}
