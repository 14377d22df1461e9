// The page's fixed frame: title bar on top, the launcher's update strip under it, then the sidebar
// beside the main area, which shows the view of the current route.
import { ViewTransition } from "./components/ui/view-transition";
import { DiagnoseView } from "./features/diagnose/diagnose-view";
import { HomeView } from "./features/home/home-view";
import { LauncherUpdateBanner } from "./features/launcher-update/launcher-update-banner";
import { SettingsView } from "./features/settings/settings-view";
import { Sidebar } from "./features/sidebar/sidebar";
import { TitleBar } from "./features/title-bar/title-bar";
import { assertNever } from "./lib/assert-never";
import { routeStore, type Route } from "./lib/route-store";

function RouteView({ route }: { route: Route }) {
  switch (route) {
    case "home":
      return <HomeView />;
    case "settings":
      return <SettingsView />;
    case "diagnose":
      return <DiagnoseView />;
    default:
      return assertNever(route);
  }
}

export function AppRoot() {
  const route = routeStore((s) => s.route);
  return (
    <div className="flex h-full flex-col bg-shell">
      <TitleBar />
      <LauncherUpdateBanner />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main className="relative min-w-0 flex-1 overflow-hidden">
          <ViewTransition viewKey={route}>
            <RouteView route={route} />
          </ViewTransition>
        </main>
      </div>
    </div>
  );
}
