// Session token payloads: base64url, padding optional, UTF-8 text holding JSON.
export function decodeBase64URL(text) {
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/')
  while (b64.length % 4) b64 += '='
  const binary = atob(b64)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder().decode(bytes)
}

// The session user a token describes. The client trusts it only for display and for which
// controls to show; the server checks every request itself.
export function tokenUser(token) {
  const payload = token.split('.')[1]
  if (!payload) throw new Error('malformed token')
  const user = JSON.parse(decodeBase64URL(payload))
  if (!Array.isArray(user.commands)) user.commands = []
  return user
}
