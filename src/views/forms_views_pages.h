#pragma once
// Registers the view list page and the views editor with the home screen's page registry.
// The application calls it once at start-up.
namespace gridlark {

void registerFormsAndViewsPages();

}  // namespace gridlark
