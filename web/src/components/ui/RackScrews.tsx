export function RackScrews() {
  return (
    <>
      <span className="rack-screw rack-screw-nw" aria-hidden="true" />
      <span className="rack-screw rack-screw-ne" aria-hidden="true" />
      <span className="rack-screw rack-screw-sw" aria-hidden="true" />
      <span className="rack-screw rack-screw-se" aria-hidden="true" />
    </>
  );
}
