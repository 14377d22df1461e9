// The Diagnose view, a placeholder that marks its route until the view itself is built.
export function DiagnoseView() {
  return (
    <section data-view="diagnose" className="h-full overflow-y-auto px-8 py-7">
      <p className="text-eyebrow">Diagnose</p>
    </section>
  );
}
