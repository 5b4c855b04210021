// Pages of the program (another origin) call the service with a bearer token and JSON: every answer
// admits them, and preflight requests are answered here.
export function register(service) {
  service.decorate(({ req, res }) => {
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('access-control-allow-methods', 'GET, POST, PUT, DELETE, OPTIONS');
    res.setHeader('access-control-allow-headers', 'authorization, content-type');
    res.setHeader('access-control-max-age', '600');
    if (req.method !== 'OPTIONS') return false;
    res.writeHead(204);
    res.end();
    return true;
  });
}
