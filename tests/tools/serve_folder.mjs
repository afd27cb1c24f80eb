// Serves the files of one folder over HTTP on loopback, for tests that need a release feed:
//   node serve_folder.mjs FOLDER
// Prints the port on its first line, then one line per request ("GET /latest.json 200").
// Only plain file names directly in FOLDER are served; anything else answers 404.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

const folder = process.argv[2];
const server = createServer(async (req, res) => {
  const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1));
  let status = 404;
  let body = Buffer.alloc(0);
  if (/^[A-Za-z0-9._-]+$/.test(name) && name !== '.' && name !== '..') {
    try {
      body = await readFile(join(folder, name));
      status = 200;
    } catch {
      status = 404;
    }
  }
  res.writeHead(status, { 'Content-Length': body.length });
  res.end(req.method === 'HEAD' ? undefined : body);
  console.log(`${req.method} ${req.url} ${status}`);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
