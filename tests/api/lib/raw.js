// Requests and websocket sessions that reach the server with their path exactly as written.
// fetch and the ws client resolve "..", "%2e%2e" and friends before sending, which would hide
// from the server the very paths a traversal test must send.
import http from 'node:http'
import { randomBytes } from 'node:crypto'

const agent = new http.Agent({ keepAlive: true, maxSockets: 4 })

export function rawRequest(port, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
      res.on('error', reject)
    })
    req.on('error', reject)
    req.end(body)
  })
}

// One masked text frame, as a client must send it.
function textFrame(text) {
  const payload = Buffer.from(text)
  const mask = randomBytes(4)
  let head
  if (payload.length < 126) {
    head = Buffer.from([0x81, 0x80 | payload.length])
  } else {
    head = Buffer.alloc(4)
    head[0] = 0x81
    head[1] = 0x80 | 126
    head.writeUInt16BE(payload.length, 2)
  }
  const masked = Buffer.alloc(payload.length)
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4]
  return Buffer.concat([head, mask, masked])
}

// Opens a websocket at `path`, sends `message` and collects the text messages until the server
// closes; a refused handshake resolves with its status and body instead.
export function rawSocket(port, path, message, { headers = {}, timeout = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      path,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        ...headers,
      },
    })
    const timer = setTimeout(() => {
      req.destroy()
      reject(new Error(`websocket ${path} did not end`))
    }, timeout)
    req.on('response', (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => {
        clearTimeout(timer)
        resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() })
      })
    })
    req.on('upgrade', (res, socket, head) => {
      const messages = []
      let buffer = head
      socket.on('data', (d) => {
        buffer = Buffer.concat([buffer, d])
        for (;;) {
          if (buffer.length < 2) break
          let length = buffer[1] & 0x7f
          let offset = 2
          if (length === 126) {
            if (buffer.length < 4) break
            length = buffer.readUInt16BE(2)
            offset = 4
          } else if (length === 127) {
            if (buffer.length < 10) break
            length = Number(buffer.readBigUInt64BE(2))
            offset = 10
          }
          if (buffer.length < offset + length) break
          const opcode = buffer[0] & 0x0f
          if (opcode === 1 || opcode === 0) messages.push(buffer.subarray(offset, offset + length).toString())
          buffer = buffer.subarray(offset + length)
        }
      })
      socket.on('error', () => {})
      socket.on('close', () => {
        clearTimeout(timer)
        resolve({ status: 101, messages })
      })
      socket.write(textFrame(message))
    })
    req.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    req.end()
  })
}
