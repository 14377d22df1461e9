// The Settings view, a placeholder that marks its route until the view itself is built.
export function SettingsView() {
  return (
    <section data-view="settings" className="h-full overflow-y-auto px-8 py-7">
      <p className="text-eyebrow">Settings</p>
    </section>
  );
}
