// The Home view, a placeholder that marks its route until the view itself is built.
export function HomeView() {
  return (
    <section data-view="home" className="h-full overflow-y-auto px-8 py-7">
      <p className="text-eyebrow">Play</p>
    </section>
  );
}
