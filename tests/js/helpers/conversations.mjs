// Conversation logs as the coding assistant writes them under ~/.claude/projects.
export const PROJECT = '-home-dev-src-demo';
export const OTHER_PROJECT = '-home-dev-notes';
export const SESSION = '7f3c2a10-demo-alpha';
export const OLDER_SESSION = '0b1d9e44-demo-beta';
export const FIRST_PROMPT = 'Add a health endpoint to the server';
export const FINAL_ANSWER = 'The endpoint GET /health now answers {"status":"healthy"}.';

function record(session, n, type, message, timestamp, extra) {
  return Object.assign({
    parentUuid: n === 1 ? null : session + '-' + (n - 1),
    isSidechain: false,
    userType: 'external',
    cwd: '/home/dev/src/demo',
    sessionId: session,
    version: '1.0.51',
    type,
    message,
    uuid: session + '-' + n,
    timestamp,
  }, extra || {});
}

export function conversationFixtures() {
  return {
    [PROJECT]: {
      [SESSION]: [
        record(SESSION, 1, 'user', { role: 'user', content: FIRST_PROMPT }, '2025-03-14T09:00:00.000Z'),
        record(SESSION, 2, 'assistant', {
          role: 'assistant', model: 'claude-sonnet-4-20250514',
          content: [{ type: 'text', text: 'Let me look at the router first.' }, { type: 'tool_use', id: 'toolu_read1', name: 'Read', input: { file_path: 'src/router.cpp' } }],
          usage: { input_tokens: 1500, output_tokens: 42 },
        }, '2025-03-14T09:00:05.000Z'),
        record(SESSION, 3, 'user', { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_read1', content: 'void Route() {}' }] }, '2025-03-14T09:00:06.000Z'),
        record(SESSION, 4, 'assistant', { role: 'assistant', content: [{ type: 'text', text: FINAL_ANSWER }] }, '2025-03-14T09:02:30.000Z'),
      ],
      [OLDER_SESSION]: [
        record(OLDER_SESSION, 1, 'user', { role: 'user', content: [{ type: 'text', text: 'Why does the build fail on GCC 12?' }] }, '2025-03-13T17:00:00.000Z'),
        record(OLDER_SESSION, 2, 'assistant', { role: 'assistant', content: [{ type: 'text', text: 'std::format is missing there.' }] }, '2025-03-13T17:00:09.000Z'),
      ],
    },
    [OTHER_PROJECT]: {
      'c4a1-notes': [
        record('c4a1-notes', 1, 'user', { role: 'user', content: 'Summarise my notes' }, '2025-03-10T08:00:00.000Z'),
      ],
    },
  };
}
