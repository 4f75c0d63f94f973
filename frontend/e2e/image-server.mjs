// Loopback image source for the URL uploads of the end-to-end run.
//   GET /img/NAME.png   a PNG, different for every NAME
//   GET /missing/...    404, always
//   GET /late/NAME.png  404 until GET /control/release has been called, then a PNG
// Usage: node image-server.mjs PORT_FILE; listens on a free port of 127.0.0.1 and writes it to PORT_FILE.
import { createServer } from 'node:http'
import { writeFileSync } from 'node:fs'
import { makePng } from './images.mjs'

let released = false

function seedOf(name) {
  let seed = 0
  for (const ch of name) seed = (seed * 31 + ch.charCodeAt(0)) & 0xffff
  return seed
}

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname
  const png = (name) => {
    res.writeHead(200, { 'Content-Type': 'image/png' })
    res.end(makePng(seedOf(name)))
  }
  const notFound = () => {
    res.writeHead(404, { 'Content-Type': 'text/plain' })
    res.end('not found')
  }
  if (path === '/control/release') {
    released = true
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    res.end('released')
  } else if (path.startsWith('/img/')) {
    png(path)
  } else if (path.startsWith('/late/')) {
    released ? png(path) : notFound()
  } else {
    notFound()
  }
})

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address()
  writeFileSync(process.argv[2], String(port))
  console.log(`image server listening on http://127.0.0.1:${port}`)
})

process.on('SIGTERM', () => process.exit(0))
